// Neighbour links held as runs of consecutive ids: links in any order, repeats and removals leave
// exactly the links a plain set of linked pairs would hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "index/corpus_links.h"

namespace nyvalo::index {
namespace {

using LinkRun = LinkRuns::Run;

// The runs a set of linked lower ids (id linked to id + 1) stands for.
std::vector<LinkRun> runs_of(const std::set<uint64_t>& lower) {
  std::vector<LinkRun> out;
  for (uint64_t id : lower) {
    if (!out.empty() && out.back().last == id) {
      out.back().last = id + 1;
    } else {
      out.push_back({id, id + 1});
    }
  }
  return out;
}

std::vector<uint64_t> links_of(const LinkRuns& links, uint64_t id) {
  uint64_t out[2];
  return std::vector<uint64_t>(out, out + links.links_of(id, out));
}

TEST(LinkRuns, Cases) {
  struct Case {
    const char* name;
    std::vector<uint64_t> linked;  // link(id) in this order
    std::vector<uint64_t> removed;
    std::vector<LinkRun> runs;
  };
  const std::vector<Case> cases = {
      {"ascending chain", {1, 2, 3}, {}, {{0, 3}}},
      {"repeat changes nothing", {1, 2, 2, 1}, {}, {{0, 2}}},
      {"gap keeps two runs", {1, 2, 5, 6}, {}, {{0, 2}, {4, 6}}},
      {"link into the gap joins them", {1, 2, 4, 3}, {}, {{0, 4}}},
      {"prepends to a run", {5, 6, 4}, {}, {{3, 6}}},
      {"new run before others", {8, 9, 2}, {}, {{1, 2}, {7, 9}}},
      {"id 0 links nothing", {0}, {}, {}},
      {"removing the middle splits", {1, 2, 3, 4}, {2}, {{0, 1}, {3, 4}}},
      {"removing ends trims", {1, 2, 3, 4, 5}, {0, 5}, {{1, 4}}},
      {"a lone id is no run", {1, 2}, {1}, {}},
      {"neighbouring cuts", {1, 2, 3, 4, 5, 6}, {2, 3}, {{0, 1}, {4, 6}}},
      {"unlinked ids are ignored", {1, 2}, {7}, {{0, 2}}},
      {"largest ids", {UINT64_MAX - 1, UINT64_MAX}, {UINT64_MAX}, {{UINT64_MAX - 2, UINT64_MAX - 1}}},
  };
  for (const Case& c : cases) {
    LinkRuns links;
    for (uint64_t id : c.linked) links.link(id);
    IdSet gone(c.removed.begin(), c.removed.end());
    links.remove(gone);
    EXPECT_EQ(links.runs, c.runs) << c.name;
  }
  LinkRuns top;
  top.link(UINT64_MAX);
  EXPECT_EQ(links_of(top, UINT64_MAX), (std::vector<uint64_t>{UINT64_MAX - 1}));
  EXPECT_EQ(links_of(top, UINT64_MAX - 1), (std::vector<uint64_t>{UINT64_MAX}));
}

// Random links and removals over a small range of ids against a set of linked pairs.
TEST(LinkRuns, MatchesASetOfPairs) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    LinkRuns links;
    std::set<uint64_t> lower;
    for (int step = 0; step < 60; ++step) {
      if (rng() % 5 == 0) {
        IdSet gone;
        for (int k = rng() % 4; k > 0; --k) gone.insert(rng() % 40);
        links.remove(gone);
        for (uint64_t id : gone) {
          lower.erase(id);
          if (id > 0) lower.erase(id - 1);
        }
      } else {
        const uint64_t id = 1 + rng() % 39;
        links.link(id);
        lower.insert(id - 1);
      }
      ASSERT_EQ(links.runs, runs_of(lower)) << "round " << round << " step " << step;
    }
    for (uint64_t id = 0; id < 41; ++id) {
      std::vector<uint64_t> expected;
      if (id > 0 && lower.contains(id - 1)) expected.push_back(id - 1);
      if (lower.contains(id)) expected.push_back(id + 1);
      EXPECT_EQ(links_of(links, id), expected) << id;
    }
  }
}

}  // namespace
}  // namespace nyvalo::index

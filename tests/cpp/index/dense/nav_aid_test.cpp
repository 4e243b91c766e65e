#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "index/dense/graph_insert.h"
#include "index/dense/graph_test_util.h"
#include "index/dense/graph_walk.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/nav_aid.h"
#include "index/index_blob.h"
#include "base/scratch_dir.h"

using nyvalo::index::dense::HnswIndex;
using nyvalo::index::dense::NavAid;
using nyvalo::index::dense::NavLevel;
using namespace nyvalo::dense_test;
namespace dense = nyvalo::index::dense;

namespace {

// Unit vectors around `centres` random centres (spread 0.3 per coordinate before scaling).
Vectors clustered(std::mt19937& rng, size_t n, size_t dim, size_t centres) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Vectors middle(centres, std::vector<float>(dim));
  for (auto& c : middle) {
    for (float& x : c) x = normal(rng);
  }
  Vectors out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    double norm = 0;
    for (size_t d = 0; d < dim; ++d) {
      out[i][d] = middle[i % centres][d] + 0.3f * normal(rng);
      norm += double{out[i][d]} * out[i][d];
    }
    for (float& x : out[i]) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

std::vector<float> flat(const Vectors& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The aid's shape: fits the graph; levels nested, ascending, each about a sixteenth of the one
// below; members have links in the graph and finite vectors; links in range, not to themselves,
// at most one each; the last level small enough to be scored whole (or the one a level above it
// would have been empty).
::testing::AssertionResult sound(const HnswIndex& graph) {
  const NavAid& aid = graph.nav;
  if (!aid.fits(graph.size())) return ::testing::AssertionFailure() << "no fitting aid";
  for (size_t l = 0; l < aid.levels.size(); ++l) {
    const NavLevel& level = aid.levels[l];
    if (level.size() == 0 || !std::is_sorted(level.nodes.begin(), level.nodes.end()) ||
        std::adjacent_find(level.nodes.begin(), level.nodes.end()) != level.nodes.end()) {
      return ::testing::AssertionFailure() << "level " << l << " empty or not ascending";
    }
    if (level.link_counts.size() != level.size() || level.link_slots.size() != level.size() * dense::kNavMaxLinks) {
      return ::testing::AssertionFailure() << "level " << l << " link arrays";
    }
    for (size_t m = 0; m < level.size(); ++m) {
      const uint32_t node = level.nodes[m];
      if (node >= graph.size() || graph.link_counts[node] == 0) {
        return ::testing::AssertionFailure() << "member " << node << " cannot lead a walk";
      }
      const auto row = graph.vector(node);
      if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); })) {
        return ::testing::AssertionFailure() << "member " << node << " has a value that is not finite";
      }
      if (l > 0 && aid.levels[l - 1].position(node) == aid.levels[l - 1].size()) {
        return ::testing::AssertionFailure() << "member " << node << " of level " << l << " missing below";
      }
      const auto links = level.links(m);
      std::set<uint32_t> seen(links.begin(), links.end());
      if (seen.size() != links.size() || seen.contains(static_cast<uint32_t>(m)) ||
          (!seen.empty() && *seen.rbegin() >= level.size())) {
        return ::testing::AssertionFailure() << "links of member " << node << " of level " << l;
      }
    }
  }
  if (aid.levels.size() > 1 && aid.levels[aid.levels.size() - 2].size() <= dense::kNavScanMembers) {
    return ::testing::AssertionFailure() << "a level above one that is scored whole";
  }
  return ::testing::AssertionSuccess();
}

// The seeds of a search: at least one, distinct nodes of the graph, each with its own score,
// best first; a search of breadth 1 climbs from the first (expect_climb_answer).
void expect_seeds_sound(const HnswIndex& graph, const std::vector<float>& query) {
  const auto seeds = start_seeds(graph, query);
  ASSERT_FALSE(seeds.empty());
  std::set<uint32_t> nodes;
  for (size_t k = 0; k < seeds.size(); ++k) {
    ASSERT_LT(seeds[k].node, graph.size());
    EXPECT_TRUE(nodes.insert(seeds[k].node).second);
    float own = 0;
    dense::RowScorer{graph, query.data()}(&seeds[k].node, 1, &own);
    EXPECT_EQ(std::bit_cast<uint32_t>(own), std::bit_cast<uint32_t>(seeds[k].score));
    if (k > 0) {
      EXPECT_GE(dense::descending_key(seeds[k - 1].score), dense::descending_key(seeds[k].score));
    }
  }
  EfScope scope("1");
  expect_climb_answer(graph, query);
}

// Levels and links of two aids, member for member.
bool same_aid(const NavAid& a, const NavAid& b) {
  if (a.graph_size != b.graph_size || a.levels.size() != b.levels.size()) return false;
  for (size_t l = 0; l < a.levels.size(); ++l) {
    if (a.levels[l].nodes != b.levels[l].nodes || a.levels[l].link_counts != b.levels[l].link_counts ||
        a.levels[l].link_slots != b.levels[l].link_slots) {
      return false;
    }
  }
  return true;
}

// A graph built over the first `first` vectors (ids from iota_ids), then extended by each step in
// turn, after_step(graph, node count) called after each; none when a build or an extend fails.
std::optional<HnswIndex> grown(const Vectors& vectors, size_t first, std::initializer_list<size_t> steps,
                               const std::function<void(const HnswIndex&, size_t)>& after_step = {}) {
  const std::vector<float> values = flat(vectors);
  const auto ids = iota_ids(vectors.size());
  const size_t dim = vectors.front().size();
  auto graph = HnswIndex::build(std::vector(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first)),
                                Vectors(vectors.begin(), vectors.begin() + static_cast<std::ptrdiff_t>(first)));
  size_t at = first;
  for (size_t step : steps) {
    if (!graph || !graph->extend({ids.data() + at, step}, {values.data() + at * dim, step * dim})) return std::nullopt;
    at += step;
    if (after_step) after_step(*graph, at);
  }
  return graph;
}

// Each vector as the table row of its iota_ids id.
std::map<uint64_t, std::vector<float>> table_rows(const Vectors& vectors) {
  const auto ids = iota_ids(vectors.size());
  std::map<uint64_t, std::vector<float>> rows;
  for (size_t i = 0; i < vectors.size(); ++i) rows.emplace(ids[i], vectors[i]);
  return rows;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

dense::RowOf rows_from(const std::map<uint64_t, std::vector<float>>& rows) {
  return [&rows](uint64_t id) -> std::span<const float> {
    const auto it = rows.find(id);
    return it == rows.end() ? std::span<const float>() : std::span<const float>(it->second);
  };
}

std::vector<uint32_t> score_bits(const std::vector<float>& scores) {
  std::vector<uint32_t> bits;
  for (float s : scores) bits.push_back(std::bit_cast<uint32_t>(s));
  return bits;
}

// The nav aid's lists in a graph file without vectors: the position of each list's header in
// the record, which ends the file (the aid's graph size, then the graph's width, its last eight
// bytes).
constexpr size_t kNavLevelSizes = 32;
constexpr size_t kNavNodes = 40;
constexpr size_t kNavCounts = 48;
constexpr size_t kNavLinks = 56;
constexpr size_t kRecordSize = 80;

// The first element of the aid list whose header is at `field` of the record.
uint8_t* aid_list(std::vector<uint8_t>& bytes, size_t field) {
  const size_t header = bytes.size() - kRecordSize + field;
  int32_t rel = 0;
  std::memcpy(&rel, bytes.data() + header, 4);
  return bytes.data() + static_cast<std::ptrdiff_t>(header) + rel;
}

void put_u32(uint8_t* at, size_t index, uint32_t value) { std::memcpy(at + 4 * index, &value, 4); }

// Mean recall@10 of `graph` against exact top 10 at the given breadth.
double recall_at(const HnswIndex& graph, const Vectors& data, const Vectors& queries, const char* breadth) {
  EfScope scope(breadth);
  double hits = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, uint64_t>> exact;
    for (size_t i = 0; i < data.size(); ++i) {
      float s = 0;
      for (size_t d = 0; d < q.size(); ++d) s += q[d] * data[i][d];
      exact.emplace_back(-s, graph.ids[i]);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    const auto found = graph.search(q, 10);
    for (size_t k = 0; k < 10; ++k) {
      hits += std::count(found.ids.begin(), found.ids.end(), exact[k].second);
    }
  }
  return hits / (10.0 * queries.size());
}

}  // namespace

// Graphs of every size: the small ones have no aid and walk from the entry; the larger ones get
// a sound aid, whose start for any query is one of their nodes.
TEST(NavAid, SoundAtEverySize) {
  std::mt19937 rng(5);
  for (size_t n : {1u, 40u, 255u, 256u, 700u, 6000u}) {
    const Vectors vectors = clustered(rng, n, 12, 50);
    const auto graph = HnswIndex::build(iota_ids(n), vectors);
    ASSERT_TRUE(graph);
    if (n < 256) {
      EXPECT_FALSE(graph->nav.fits(n)) << n;
      continue;
    }
    ASSERT_TRUE(sound(*graph)) << n;
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<float> query = clustered(rng, 1, 12, 1)[0];
      expect_seeds_sound(*graph, query);
    }
  }
}

// Vectors with a NaN or an infinity never lead a walk, and a query with a NaN still starts at a
// node of the graph.
TEST(NavAid, NodesThatCannotLeadAreLeftOut) {
  std::mt19937 rng(8);
  const Vectors vectors = tricky_vectors(rng, 2000, 6, true);
  const auto graph = HnswIndex::build(iota_ids(2000), vectors);
  ASSERT_TRUE(graph);
  ASSERT_TRUE(sound(*graph));
  std::vector<float> query(6, 0.5f);
  query[2] = std::nanf("");
  expect_seeds_sound(*graph, query);
  EXPECT_EQ(graph->search(query, 5).size(), 5u);
}

// The aid depends on the graph only: the same on one thread and on many, and the same for a
// graph read back from its file (which holds no aid).
TEST(NavAid, DeterministicAndRebuiltOnRead) {
  std::mt19937 rng(9);
  const Vectors vectors = clustered(rng, 5000, 16, 80);
  const auto graph = HnswIndex::build(iota_ids(5000), vectors);
  ASSERT_TRUE(graph);
  tbb::task_arena one(1);
  const NavAid serial = one.execute([&] { return dense::build_nav_aid(*graph); });
  EXPECT_TRUE(same_aid(serial, graph->nav));

  const auto path = std::filesystem::temp_directory_path() / ("nyvalo_nav_aid_" + std::to_string(::getpid()) + ".bin");
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(path, *graph));
  auto loaded = dense::hnsw_codec::read_index_file(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(same_aid(loaded->nav, graph->nav));
  const std::vector<float> query = clustered(rng, 1, 16, 1)[0];
  EXPECT_EQ(loaded->search(query, 10).ids, graph->search(query, 10).ids);
}

// A graph grown by extends keeps an aid brought up to date step by step, which a derivation from
// the finished graph need not reproduce. Written in the layout without vectors and read back with
// its rows, it keeps that aid, so every search answers the same ids and score bits as the graph
// that was written.
TEST(NavAid, ExtendedGraphReadBackAnswersAsWritten) {
  std::mt19937 rng(31);
  const size_t dim = 16;
  const Vectors vectors = clustered(rng, 6000, dim, 90);
  const auto rows = table_rows(vectors);
  const auto graph = grown(vectors, 300, {500, 37, 2600, 1563, 1000});
  ASSERT_TRUE(graph);
  ASSERT_TRUE(sound(*graph));

  const nyvalo::testing::ScratchDir scratch("nyvalo_nav_file");
  const auto path = scratch.path() / "g.bin";
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(path, *graph, dense::GraphFileRows::kFromTable));
  const auto loaded = dense::hnsw_codec::decode_with_rows(nyvalo::index::index_blob::kMagicHnsw,
                                                          read_bytes(path), rows_from(rows));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(same_aid(loaded->nav, graph->nav));
  const Vectors queries = clustered(rng, 40, dim, 40);
  for (const char* breadth : {static_cast<const char*>("8"), static_cast<const char*>(nullptr)}) {
    EfScope scope(breadth);
    for (const auto& query : queries) {
      const auto want = graph->search(query, 10);
      const auto got = loaded->search(query, 10);
      ASSERT_EQ(got.ids, want.ids);
      ASSERT_EQ(score_bits(got.scores), score_bits(want.scores));
    }
  }
}

// An aid damaged in the file (whatever the damage) is not used: the graph read back derives its
// own, as from a file that holds none, and searches as such a graph does.
TEST(NavAid, DamagedAidInTheFileIsReplacedByADerivedOne) {
  std::mt19937 rng(33);
  const size_t n = 5000;
  const size_t dim = 8;
  const Vectors vectors = clustered(rng, n, dim, 70);
  const auto rows = table_rows(vectors);
  const auto graph = grown(vectors, 1000, {n - 1000});
  ASSERT_TRUE(graph);
  ASSERT_GE(graph->nav.levels.size(), 2u);
  const nyvalo::testing::ScratchDir scratch("nyvalo_nav_damaged");
  const auto path = scratch.path() / "g.bin";
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(path, *graph, dense::GraphFileRows::kFromTable));
  const std::vector<uint8_t> pristine = read_bytes(path);

  const dense::NavLevel& first = graph->nav.levels[0];
  const dense::NavLevel& second = graph->nav.levels[1];
  const uint32_t members = static_cast<uint32_t>(first.size());
  // A level-1 member moved to a node just past it that level 0 does not hold, order kept.
  size_t moved = second.size();
  for (size_t m = 0; m < second.size() && moved == second.size(); ++m) {
    const uint32_t next = second.nodes[m] + 1;
    const bool room = m + 1 == second.size() || next < second.nodes[m + 1];
    if (room && next < n && first.position(next) == first.size()) moved = m;
  }
  ASSERT_LT(moved, second.size());
  const uint32_t first_count = first.link_counts[0];
  ASSERT_GE(first.link_counts[1] + first_count, dense::kNavMaxLinks + 1);  // room to move a count
  const struct {
    const char* damage;
    std::function<void(std::vector<uint8_t>&)> apply;
  } cases[] = {
      {"member past the graph", [&](auto& b) { put_u32(aid_list(b, kNavNodes), members - 1, static_cast<uint32_t>(n)); }},
      {"members out of order", [&](auto& b) {
         put_u32(aid_list(b, kNavNodes), 0, first.nodes[1]);
         put_u32(aid_list(b, kNavNodes), 1, first.nodes[0]);
       }},
      {"link past the level", [&](auto& b) { put_u32(aid_list(b, kNavLinks), 0, members); }},
      {"more than 16 links", [&](auto& b) {
         uint8_t* counts = aid_list(b, kNavCounts);
         counts[0] = static_cast<uint8_t>(dense::kNavMaxLinks + 1);
         counts[1] = static_cast<uint8_t>(counts[1] - (dense::kNavMaxLinks + 1 - first_count));
       }},
      {"link counts that do not add up", [&](auto& b) { aid_list(b, kNavCounts)[0] ^= 1; }},
      {"member of a level missing below",
       [&](auto& b) { put_u32(aid_list(b, kNavNodes), members + moved, second.nodes[moved] + 1); }},
      {"level sizes that do not add up", [&](auto& b) { put_u32(aid_list(b, kNavLevelSizes), 0, members - 1); }},
      {"an empty level", [&](auto& b) {
         put_u32(aid_list(b, kNavLevelSizes), 0, members + static_cast<uint32_t>(second.size()));
         put_u32(aid_list(b, kNavLevelSizes), 1, 0);
       }},
      {"another graph size", [&](auto& b) { put_u32(b.data() + b.size() - 8, 0, static_cast<uint32_t>(n) + 1); }},
      {"no levels", [&](auto& b) { put_u32(b.data() + b.size() - kRecordSize + kNavLevelSizes, 1, 0); }},
  };
  const std::vector<float> query = clustered(rng, 1, dim, 1)[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    std::vector<uint8_t> bytes = pristine;
    c.apply(bytes);
    const auto loaded =
        dense::hnsw_codec::decode_with_rows(nyvalo::index::index_blob::kMagicHnsw, bytes, rows_from(rows));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(sound(*loaded));
    EXPECT_TRUE(same_aid(loaded->nav, dense::build_nav_aid(*loaded)));
    EXPECT_EQ(loaded->search(query, 10).size(), 10u);
  }
}

// `n` vectors of 8 values around 40 centres (from `seed`) as table rows, and the graph built
// over them.
std::pair<std::map<uint64_t, std::vector<float>>, std::optional<HnswIndex>> clustered_table(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  const Vectors vectors = clustered(rng, n, 8, 40);
  return {table_rows(vectors), HnswIndex::build(iota_ids(n), vectors)};
}

// A graph file (the layout without vectors) of `graph` whose aid lists are the ones given,
// members without links; the record as the writer puts it.
std::vector<uint8_t> image_with_aid(const HnswIndex& graph, const std::vector<uint32_t>& level_sizes,
                                    const std::vector<uint32_t>& members, uint32_t graph_size,
                                    const std::vector<uint32_t>& hubs = {}) {
  namespace blob = nyvalo::index::index_blob;
  blob::ArchiveWriter w(blob::kMagicHnsw, 0, blob::kVersionTableRowsWidth);
  std::vector<std::span<const uint32_t>> links(graph.size());
  for (size_t node = 0; node < graph.size(); ++node) links[node] = graph.links(node);
  const blob::ListSpan ids = w.append_array<uint64_t>(graph.ids);
  const blob::ListSpan hashes = w.append_array<uint64_t>(dense::hnsw_codec::row_hashes(graph));
  const blob::ListSpan neighbors = w.append_nested(links, [](uint32_t x) { return x; });
  const blob::ListSpan sizes = w.append_array<uint32_t>(level_sizes);
  const blob::ListSpan nodes = w.append_array<uint32_t>(members);
  const blob::ListSpan counts = w.append_array<uint8_t>(std::vector<uint8_t>(members.size(), 0));
  const blob::ListSpan none = w.append_array<uint32_t>(std::vector<uint32_t>{});
  const blob::ListSpan hub_list = w.append_array<uint32_t>(hubs);
  w.align(4);
  w.put_u32(graph.dim);
  for (const blob::ListSpan span : {ids, hashes, neighbors}) w.put_list(span);
  w.put_u32(graph.entry);
  for (const blob::ListSpan span : {sizes, nodes, counts, none, hub_list}) w.put_list(span);
  w.put_u32(graph_size);
  w.put_u32(graph.width);
  return std::move(w).finish().value();
}

// A damaged aid's counts are checked against the graph before anything is sized by them: a file
// of ~30 MB whose aid claims 2,000 levels, each holding every node (each list adds up, as a
// damaged file's may), is read in a child process limited to 200 MB more address space than it
// starts with (sizing that aid would take ~400 MB) and keeps none of it; the parent then reads
// it whole and derives the aid anew. A sound aid never has more members in a level than the
// graph has nodes its sampling can put there.
TEST(NavAid, ClaimedCountsAreCheckedBeforeAnythingIsSized) {
  const size_t n = 3000;
  const auto [rows, graph] = clustered_table(35, n);
  ASSERT_TRUE(graph);
  const std::vector<size_t> bounds = dense::nav_level_bounds(n);
  ASSERT_FALSE(bounds.empty());
  for (size_t l = 0; l < graph->nav.levels.size(); ++l) EXPECT_LE(graph->nav.levels[l].size(), bounds[l]);

  const size_t levels = 2000;
  std::vector<uint32_t> members(levels * n);
  for (size_t k = 0; k < members.size(); ++k) members[k] = static_cast<uint32_t>(k % n);
  const std::vector<uint8_t> bytes = image_with_aid(*graph, std::vector<uint32_t>(levels, n), members, n);
  members = {};
#if defined(__SANITIZE_ADDRESS__)
  const bool limited = false;  // the sanitizer's shadow memory takes no address-space limit
#else
  const bool limited = true;
#endif
  if (limited) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Reads the process's own address space size from /proc (pages) and caps it 200 MB above.
      std::ifstream statm("/proc/self/statm");
      size_t pages = 0;
      statm >> pages;
      const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{200} << 20);
      const rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
      // No work pool here (a forked child must not start one): the stored graph alone.
      try {
        const auto stored = dense::hnsw_codec::decode_stored(nyvalo::index::index_blob::kMagicHnsw, bytes);
        _exit(stored && stored->graph.nav.levels.empty() ? 0 : 2);
      } catch (...) {
        _exit(3);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  const auto loaded = dense::hnsw_codec::decode_with_rows(nyvalo::index::index_blob::kMagicHnsw, bytes, rows_from(rows));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(sound(*loaded));
  EXPECT_TRUE(same_aid(loaded->nav, dense::build_nav_aid(*loaded)));

  // Counts each within the graph but a level more than the sampling can fill: not read either.
  std::vector<uint32_t> all(n);
  for (size_t k = 0; k < n; ++k) all[k] = static_cast<uint32_t>(k);
  const auto one_level = dense::hnsw_codec::decode_stored(nyvalo::index::index_blob::kMagicHnsw,
                                                         image_with_aid(*graph, {static_cast<uint32_t>(n)}, all, n));
  ASSERT_TRUE(one_level) << one_level.error().message;
  EXPECT_TRUE(one_level->graph.nav.levels.empty());
}

// The aid an earlier build stored (it lists the graph's first nodes as hubs, and its levels were
// linked otherwise) is read as it is, hubs and all, as are the same lists without hubs, as this
// build writes them: an open derives no aid of a graph it read.
TEST(NavAid, AidOfAnEarlierBuildIsReadWithItsHubs) {
  const size_t n = 3000;
  const auto [rows, graph] = clustered_table(37, n);
  ASSERT_TRUE(graph);
  const NavAid& own = graph->nav;
  ASSERT_FALSE(own.levels.empty());
  EXPECT_TRUE(own.hubs.empty());  // an aid derived now lists none
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> members;
  for (const NavLevel& level : own.levels) {
    sizes.push_back(static_cast<uint32_t>(level.size()));
    members.insert(members.end(), level.nodes.begin(), level.nodes.end());
  }
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "hubs listed" : "no hubs");
    const std::vector<uint32_t> hubs = earlier ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{};
    const auto loaded = dense::hnsw_codec::decode_with_rows(
        nyvalo::index::index_blob::kMagicHnsw, image_with_aid(*graph, sizes, members, n, hubs), rows_from(rows));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(sound(*loaded));
    // The stored members have no links: the aid read is the one stored, not one derived.
    ASSERT_EQ(loaded->nav.levels.size(), own.levels.size());
    for (size_t l = 0; l < own.levels.size(); ++l) {
      EXPECT_EQ(loaded->nav.levels[l].nodes, own.levels[l].nodes);
      for (uint8_t count : loaded->nav.levels[l].link_counts) EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(loaded->nav.hubs, hubs);
  }
  // A hub past the graph's nodes makes the stored aid unsound: the graph derives its own.
  const auto beyond = dense::hnsw_codec::decode_with_rows(
      nyvalo::index::index_blob::kMagicHnsw,
      image_with_aid(*graph, sizes, members, n, std::vector<uint32_t>{0, static_cast<uint32_t>(n)}), rows_from(rows));
  ASSERT_TRUE(beyond) << beyond.error().message;
  EXPECT_TRUE(beyond->nav.hubs.empty());
  EXPECT_TRUE(same_aid(beyond->nav, own));
}

// A level above the first holds as many members as the sample tiers give it (the counts a file
// may claim), spread over the groups of near nodes: with fewer members than groups, no two lie
// in one group (a draw by tier alone puts two of 35 in one of 100 groups almost surely).
TEST(NavAid, UpperLevelTakesOneMemberPerGroup) {
  std::mt19937 rng(41);
  const size_t groups = 100;
  const Vectors vectors = clustered(rng, 9000, 32, groups);
  const auto graph = HnswIndex::build(iota_ids(vectors.size()), vectors);
  ASSERT_TRUE(graph);
  ASSERT_TRUE(sound(*graph));
  const std::vector<size_t> bounds = dense::nav_level_bounds(graph->size());
  ASSERT_GE(graph->nav.levels.size(), 2u);
  const NavLevel& second = graph->nav.levels[1];
  EXPECT_EQ(second.size(), bounds[1]);
  ASSERT_LT(second.size(), groups);
  std::set<size_t> seen;
  for (uint32_t node : second.nodes) EXPECT_TRUE(seen.insert(node % groups).second) << "group " << node % groups;
}

// Extends keep the aid fitting and sound, including across the size where a graph first gets
// one and where a level is added.
TEST(NavAid, FollowsExtends) {
  std::mt19937 rng(12);
  const Vectors vectors = clustered(rng, 9000, 10, 60);
  const auto graph = grown(vectors, 100, {200, 1, 700, 3000, 4999}, [](const HnswIndex& g, size_t nodes) {
    EXPECT_TRUE(sound(g)) << "after " << nodes << " nodes";
  });
  ASSERT_TRUE(graph);
  EXPECT_GE(graph->nav.levels.size(), 2u);
  EXPECT_GT(graph->nav.levels[0].nodes.back(), 8000u);  // later nodes joined
}

// At a small breadth the walk from the aid's start finds at least as much as the walk from the
// stored entry on clustered data, where the entry lies far from most queries. The graph is built on
// one thread, so the figures are the same on every run.
TEST(NavAid, RecallAtSmallBreadthHolds) {
  std::mt19937 rng(21);
  const Vectors data = clustered(rng, 8000, 24, 400);
  tbb::task_arena one(1);
  const auto graph = one.execute([&] { return HnswIndex::build(iota_ids(8000), data); });
  ASSERT_TRUE(graph);
  const HnswIndex from_entry = without_aid(*graph);
  Vectors queries;
  for (int q = 0; q < 100; ++q) queries.push_back(data[rng() % data.size()]);
  for (const char* breadth : {"10", "16"}) {
    const double with = recall_at(*graph, data, queries, breadth);
    const double without = recall_at(from_entry, data, queries, breadth);
    EXPECT_GE(with, without) << "breadth " << breadth;
  }
}

#include "index/corpus_links.h"

#include <algorithm>

namespace nyvalo::index {

namespace {

// The first run that ends at or after id (runs.end() when none).
std::vector<LinkRuns::Run>::const_iterator run_reaching(const std::vector<LinkRuns::Run>& runs, uint64_t id) {
  return std::lower_bound(runs.begin(), runs.end(), id,
                          [](const LinkRuns::Run& run, uint64_t value) { return run.last < value; });
}

}  // namespace

void LinkRuns::link(uint64_t id) {
  if (id == 0) return;
  const uint64_t below = id - 1;
  // Ids arrive in ascending order: the link nearly always extends the last run or starts one.
  if (runs.empty() || runs.back().last < below) {
    runs.push_back({below, id});
    return;
  }
  if (runs.back().last == below) {
    runs.back().last = id;
    return;
  }
  const auto found = run_reaching(runs, below);
  auto at = runs.begin() + (found - runs.cbegin());
  if (at->first <= below && at->last >= id) return;  // linked already
  if (at->last == below) {
    // Extends the run that ends below id, and joins the next one when it starts at id.
    at->last = id;
    const auto next = at + 1;
    if (next != runs.end() && next->first == id) {
      at->last = next->last;
      runs.erase(next);
    }
  } else if (at->first == id) {
    at->first = below;
  } else {
    runs.insert(at, Run{below, id});
  }
}

bool LinkRuns::linked_to_next(uint64_t id) const {
  if (id == UINT64_MAX) return false;
  const auto at = run_reaching(runs, id + 1);
  return at != runs.end() && at->first <= id;
}

size_t LinkRuns::links_of(uint64_t id, uint64_t (&out)[2]) const {
  size_t count = 0;
  if (id > 0 && linked_to_next(id - 1)) out[count++] = id - 1;
  if (linked_to_next(id)) out[count++] = id + 1;
  return count;
}

void LinkRuns::remove(const IdSet& gone) {
  if (runs.empty() || gone.empty()) return;
  std::vector<uint64_t> cuts(gone.begin(), gone.end());
  std::sort(cuts.begin(), cuts.end());
  std::vector<Run> kept;
  kept.reserve(runs.size());
  auto cut = cuts.begin();
  for (const Run& run : runs) {
    // A cut id takes both its links: the ids on either side stay runs when two or more remain.
    uint64_t first = run.first;
    bool rest = true;
    cut = std::lower_bound(cut, cuts.end(), run.first);
    for (; cut != cuts.end() && *cut <= run.last; ++cut) {
      if (*cut - first >= 2) kept.push_back({first, *cut - 1});
      if (*cut == run.last) {
        rest = false;
        break;
      }
      first = *cut + 1;
    }
    if (rest && first < run.last) kept.push_back({first, run.last});
  }
  runs = std::move(kept);
}

std::vector<std::pair<uint64_t, uint64_t>> LinkRuns::pairs() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Run& run : runs) {
    for (uint64_t id = run.first; id < run.last; ++id) {
      out.emplace_back(id, id + 1);
      out.emplace_back(id + 1, id);
    }
  }
  return out;
}

}  // namespace nyvalo::index

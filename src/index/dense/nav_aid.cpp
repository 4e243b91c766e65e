#include "index/dense/nav_aid.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "index/dense/graph_insert.h"
#include "index/dense/graph_walk.h"
#include "index/dense/hnsw_index.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

static_assert(kNavMaxLinks <= kMaxNeighbors);

namespace {

// Graphs of fewer nodes get no aid: a walk from the entry reaches their nodes within its breadth.
constexpr size_t kNavMinGraphNodes = 256;
// Members each member's walk over its level expands to find the members it may link to, and
// most of those it weighs.
constexpr size_t kNavBuildBreadth = 32;
constexpr size_t kNavBuildCandidates = 64;
// Members linked at once: each searches its level as linked before them (and weighs the others
// of its batch) in parallel, then they are linked one after another in order, so the result does
// not depend on the thread count.
constexpr size_t kNavLinkBatch = 64;
// A member's descent to its level: the best members carried from a level to the one below, and
// the members a walk over each level expands.
constexpr size_t kNavDescentCarry = 4;
constexpr size_t kNavDescentBreadth = 8;
// Most pairs of candidates and members a new level's spread choice scores (see spread_members):
// a level of 400 drawn from 6,300 on a graph of 100k nodes scores 2.5M; a larger one is drawn by
// tier alone.
constexpr size_t kNavSpreadPairs = size_t{1} << 23;

// How many levels a node belongs to: the leading zero nibbles of a mix of its index, so each
// level keeps about one node in 16 of the level below.
size_t sample_tier(uint32_t node) {
  uint64_t h = node + 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<size_t>(std::countl_zero(h)) / 4;
}

// A node a walk can start from: it has links (or is the only node) and a finite vector.
bool can_lead(const HnswIndex& graph, uint32_t node) {
  if (graph.link_counts[node] == 0 && graph.size() > 1) return false;
  const std::span<const float> row = graph.vector(node);
  return std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); });
}

// Of `candidates` (distinct members of `level`, best first by `nearer_first`, scored against
// member `self`'s row), keeps in `out` at most kNavMaxLinks, each one more like `self` than like
// any kept before it: the links point several ways instead of all into the group nearest `self`,
// so that a walk over the level can cross between groups. Answers how many it kept.
size_t diverse_links(const HnswIndex& graph, const NavLevel& level, std::span<const NodeScore> candidates,
                     uint32_t* out) {
  size_t count = 0;
  float likeness[kNavMaxLinks];
  for (const NodeScore& c : candidates) {
    if (count == kNavMaxLinks) break;
    const RowScorer score{graph, graph.rows[level.nodes[c.node]], level.nodes.data()};
    score(out, count, static_cast<float*>(likeness));
    const uint32_t own = descending_key(c.score);
    const bool kept = std::none_of(likeness, likeness + count, [own](float s) { return descending_key(s) > own; });
    if (kept) out[count++] = c.node;
  }
  return count;
}

// Member `from` of `level` added to the links of member `to`; when those are full, `to` keeps a
// diverse set (diverse_links) of them and `from`.
void link_back(const HnswIndex& graph, NavLevel& level, uint32_t from, uint32_t to) {
  uint32_t* slots = level.link_slots.data() + size_t{to} * kNavMaxLinks;
  uint8_t& count = level.link_counts[to];
  if (std::find(slots, slots + count, from) != slots + count) return;
  if (count < kNavMaxLinks) {
    slots[count++] = from;
    return;
  }
  uint32_t members[kNavMaxLinks + 1];
  float scores[kNavMaxLinks + 1];
  std::copy(slots, slots + count, members);
  members[count] = from;
  const RowScorer score{graph, graph.rows[level.nodes[to]], level.nodes.data()};
  score(static_cast<const uint32_t*>(members), count + 1, static_cast<float*>(scores));
  std::array<NodeScore, kNavMaxLinks + 1> candidates;
  for (size_t k = 0; k <= count; ++k) candidates[k] = {members[k], scores[k]};
  std::sort(candidates.begin(), candidates.begin() + count + 1, nearer_first);
  count = static_cast<uint8_t>(diverse_links(graph, level, std::span<const NodeScore>(candidates.data(), count + 1), slots));
  std::fill(slots + count, slots + kNavMaxLinks, 0u);  // unused slots hold 0, as a file reads back
}

// The members of level `l` (positions, best first) where a descent for the row `query` ends
// (descend_levels): the best kNavDescentCarry of each level over walks of kNavDescentBreadth
// expansions. The levels above l are linked.
std::vector<NodeScore> descend(const HnswIndex& graph, const NavAid& aid, size_t l, const float* query) {
  std::vector<NodeScore> best;
  descend_levels(aid, l, kNavDescentCarry, kNavDescentCarry, kNavDescentBreadth,
                 [&](const NavLevel& level, const uint32_t* at, size_t count, float* out) {
                   RowScorer{graph, query, level.nodes.data()}(at, count, out);
                 },
                 best);
  return best;
}

// Links the members [first, size) of level l, the members below `first` linked already and the
// levels above l linked whole. Like the upper layers of a layered graph: the members of the level
// above first, then the rest, in node order within each; each searches the level as linked so far
// from where its descent leads, keeps a diverse set of what it found (and of the others of its
// batch) and is linked back from them.
void link_members(const HnswIndex& graph, NavAid& aid, size_t l, size_t first) {
  NavLevel& level = aid.levels[l];
  const size_t total = level.size();
  level.link_slots.resize(total * kNavMaxLinks, 0);
  level.link_counts.resize(total, 0);
  std::vector<uint32_t> order;
  order.reserve(total - first);
  for (size_t m = first; m < total; ++m) order.push_back(static_cast<uint32_t>(m));
  const size_t above = l + 1;
  if (above < aid.levels.size()) {
    const NavLevel& upper = aid.levels[above];
    std::stable_partition(order.begin(), order.end(),
                          [&](uint32_t m) { return upper.position(level.nodes[m]) < upper.size(); });
  }
  std::vector<uint8_t> linked(total, 0);
  std::fill(linked.begin(), linked.begin() + static_cast<std::ptrdiff_t>(first), uint8_t{1});
  size_t any_linked = first > 0 ? 0 : total;  // a linked member, for a walk that finds none to start from
  const bool last = above == aid.levels.size();
  std::vector<uint32_t> chosen(kNavLinkBatch * kNavMaxLinks);
  std::vector<uint8_t> chosen_counts(kNavLinkBatch);
  for (size_t b = 0; b < order.size(); b += kNavLinkBatch) {
    const size_t e = std::min(order.size(), b + kNavLinkBatch);
    tbb::parallel_for(tbb::blocked_range<size_t>(b, e, 4), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<NodeScore> candidates;
      std::vector<uint32_t> others;
      std::vector<float> scores;
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const uint32_t self = order[i];
        const RowScorer score{graph, graph.rows[level.nodes[self]], level.nodes.data()};
        candidates.clear();
        others.clear();
        if (last) {
          for (size_t m = 0; m < total; ++m) {
            if (linked[m] != 0) others.push_back(static_cast<uint32_t>(m));
          }
        } else if (any_linked < total) {
          std::vector<NodeScore> seeds;
          for (const NodeScore& s : descend(graph, aid, l, graph.rows[level.nodes[self]])) {
            if (linked[s.node] != 0) seeds.push_back(s);
          }
          if (seeds.empty()) {
            seeds.push_back({static_cast<uint32_t>(any_linked), 0.0f});
            score(&seeds[0].node, 1, &seeds[0].score);
          }
          walk_from(level, std::span<const NodeScore>(seeds), kNavBuildCandidates, kNavBuildBreadth, score, candidates);
        }
        for (size_t j = b; j < e; ++j) {
          if (j != i) others.push_back(order[j]);
        }
        scores.resize(others.size());
        score(others.data(), others.size(), scores.data());
        for (size_t k = 0; k < others.size(); ++k) candidates.push_back({others[k], scores[k]});
        std::sort(candidates.begin(), candidates.end(), nearer_first);
        candidates.resize(std::min(candidates.size(), kNavBuildCandidates));
        chosen_counts[i - b] = static_cast<uint8_t>(
            diverse_links(graph, level, candidates, chosen.data() + (i - b) * kNavMaxLinks));
      }
    });
    for (size_t i = b; i < e; ++i) {
      const uint32_t self = order[i];
      const uint8_t count = chosen_counts[i - b];
      const uint32_t* links = chosen.data() + (i - b) * kNavMaxLinks;
      std::copy(links, links + count, level.link_slots.data() + size_t{self} * kNavMaxLinks);
      level.link_counts[self] = count;
      for (size_t k = 0; k < count; ++k) {
        if (linked[links[k]] != 0) link_back(graph, level, self, links[k]);
      }
      linked[self] = 1;
      if (any_linked == total) any_linked = self;
    }
  }
}

// The members of a new level l >= 1, drawn from those of level l - 1, as many as the sample tiers
// put in it (the first level's members of a tier above l, so the counts a file may claim hold).
// Farthest first: the candidate of the highest tier (then the lowest node) first, then each time
// the candidate of the smallest cosine to its most similar member taken so far (ties to the same
// order; the cosine, not the dot product, so that rows of small norm, like to nothing, are not
// taken for far ones). A draw by tier alone leaves groups of near nodes without a member, and a
// descent's walk over the level toward such a group cannot arrive: on 100k near-copies of 5k
// vectors around 300 directions, a quarter of the directions had no member on the second level,
// and half the searches whose descent ended in another direction were for those; with the spread
// the rows not the top hit of their own vector fell from 3-4 of 20,000 to none on the same graphs
// (tight clusters, exact copies and isotropic noise kept theirs). A level whose choice would
// score more than kNavSpreadPairs pairs is drawn by tier alone. Ascending.
std::vector<uint32_t> spread_members(const HnswIndex& graph, const NavAid& aid, size_t l) {
  const std::vector<uint32_t>& below = aid.levels[l - 1].nodes;
  std::vector<uint32_t> order(below);
  std::stable_sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) { return sample_tier(a) > sample_tier(b); });
  const std::vector<uint32_t>& first = aid.levels.front().nodes;  // drawn by tier
  const size_t wanted = std::min(
      order.size(),
      static_cast<size_t>(std::count_if(first.begin(), first.end(), [l](uint32_t node) { return sample_tier(node) > l; })));
  if (wanted == 0 || wanted == order.size() || wanted * order.size() > kNavSpreadPairs) {
    order.resize(wanted);  // the candidates of a tier above l lead the order
    std::sort(order.begin(), order.end());
    return order;
  }
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().build_dot_rows;
  std::vector<const float*> rows(order.size());
  std::vector<float> inverse_norms(order.size());  // 0 for a zero row
  for (size_t i = 0; i < order.size(); ++i) {
    rows[i] = graph.rows[order[i]];
    float square;
    dot_rows(rows[i], &rows[i], 1, graph.dim, &square);
    inverse_norms[i] = square > 0.0f ? 1.0f / std::sqrt(square) : 0.0f;
  }
  std::vector<uint32_t> closest(order.size(), 0);  // key of the cosine to the most similar member
  std::vector<uint8_t> taken(order.size(), 0);
  std::vector<uint32_t> members;
  members.reserve(wanted);
  size_t pick = 0;
  while (true) {
    members.push_back(order[pick]);
    taken[pick] = 1;
    if (members.size() == wanted) break;
    const float* member = rows[pick];
    const float member_scale = inverse_norms[pick];
    tbb::parallel_for(tbb::blocked_range<size_t>(0, order.size(), 512), [&](const tbb::blocked_range<size_t>& r) {
      float sims[kNavScanMembers];
      for (size_t first = r.begin(); first < r.end(); first += kNavScanMembers) {
        const size_t count = std::min(kNavScanMembers, r.end() - first);
        dot_rows(member, rows.data() + first, count, graph.dim, static_cast<float*>(sims));
        for (size_t k = 0; k < count; ++k) {
          const uint32_t key = descending_key(sims[k] * member_scale * inverse_norms[first + k]);
          closest[first + k] = std::max(closest[first + k], key);
        }
      }
    });
    pick = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
      if (taken[i] == 0 && (pick == order.size() || closest[i] < closest[pick])) pick = i;
    }
  }
  std::sort(members.begin(), members.end());
  return members;
}

}  // namespace

size_t NavLevel::position(uint32_t node) const {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  return it != nodes.end() && *it == node ? static_cast<size_t>(it - nodes.begin()) : nodes.size();
}

bool nav_aid_sound(const NavAid& aid, size_t nodes) {
  if (aid.graph_size != nodes || aid.levels.empty()) return false;
  for (size_t l = 0; l < aid.levels.size(); ++l) {
    const NavLevel& level = aid.levels[l];
    const size_t size = level.size();
    if (size == 0 || level.link_counts.size() != size || level.link_slots.size() != size * kNavMaxLinks) return false;
    for (size_t m = 0; m < size; ++m) {
      if (level.nodes[m] >= nodes || (m > 0 && level.nodes[m] <= level.nodes[m - 1])) return false;
      if (level.link_counts[m] > kNavMaxLinks) return false;
      for (uint32_t link : level.links(m)) {
        if (link >= size) return false;
      }
    }
    // Both ascending: each member is found by one forward pass over the level below.
    if (l > 0) {
      const std::vector<uint32_t>& below = aid.levels[l - 1].nodes;
      auto at = below.begin();
      for (uint32_t node : level.nodes) {
        at = std::lower_bound(at, below.end(), node);
        if (at == below.end() || *at != node) return false;
      }
    }
  }
  return std::all_of(aid.hubs.begin(), aid.hubs.end(), [nodes](uint32_t hub) { return hub < nodes; });
}

std::vector<size_t> nav_level_bounds(size_t nodes) {
  std::vector<size_t> bounds;
  if (nodes < kNavMinGraphNodes || nodes > std::numeric_limits<uint32_t>::max()) return bounds;
  for (uint32_t node = 0; node < nodes; ++node) {
    const size_t tier = sample_tier(node);
    if (tier > bounds.size()) bounds.resize(tier, 0);
    for (size_t l = 0; l < tier; ++l) ++bounds[l];
  }
  // A level is added only above one of more than kNavScanMembers members.
  for (size_t l = 0; l + 1 < bounds.size(); ++l) {
    if (bounds[l] <= kNavScanMembers) {
      bounds.resize(l + 1);
      break;
    }
  }
  return bounds;
}

NavAid build_nav_aid(const HnswIndex& graph) {
  NavAid aid;
  extend_nav_aid(aid, graph);
  return aid;
}

void extend_nav_aid(NavAid& aid, const HnswIndex& graph) {
  const size_t n = graph.size();
  if (!graph.arrays_fit() || n < kNavMinGraphNodes || n > std::numeric_limits<uint32_t>::max()) {
    aid = NavAid{};
    return;
  }
  if (aid.levels.empty() || aid.graph_size > n) aid = NavAid{};
  const uint32_t from = static_cast<uint32_t>(aid.graph_size);
  aid.graph_size = n;
  // The members first, level by level from the largest (each level's are drawn from the one
  // below), then their links from the last level down (a member's links are searched for from
  // where a descent through the levels above leads).
  std::vector<size_t> firsts;
  for (size_t l = 0;; ++l) {
    if (l == aid.levels.size()) {
      if (l > 0 && aid.levels[l - 1].size() <= kNavScanMembers) break;
      aid.levels.emplace_back();
    }
    const bool fresh = aid.levels[l].size() == 0;
    // New members: the nodes added since the aid was last brought up to date, or every node of
    // the level below for a level that is new.
    const uint32_t first_node = fresh ? 0 : from;
    std::vector<uint32_t> joining;
    if (l == 0) {
      for (uint32_t node = first_node; node < n; ++node) {
        if (sample_tier(node) > 0 && can_lead(graph, node)) joining.push_back(node);
      }
    } else if (fresh) {
      joining = spread_members(graph, aid, l);
    } else {
      for (uint32_t node : aid.levels[l - 1].nodes) {
        if (node >= first_node && sample_tier(node) > l) joining.push_back(node);
      }
    }
    NavLevel& level = aid.levels[l];
    firsts.push_back(level.size());
    level.nodes.insert(level.nodes.end(), joining.begin(), joining.end());
    if (level.size() == 0) {
      aid.levels.pop_back();
      break;
    }
  }
  for (size_t l = aid.levels.size(); l-- > 0;) {
    if (aid.levels[l].size() > firsts[l]) link_members(graph, aid, l, firsts[l]);
  }
  if (aid.levels.empty()) {
    aid = NavAid{};
    return;
  }
  if (!aid.hubs.empty()) {
    aid.hubs.clear();
    for (uint32_t node = 0; node < std::min<size_t>(n, kHubs); ++node) {
      if (can_lead(graph, node)) aid.hubs.push_back(node);
    }
  }
}

}  // namespace nyvalo::index::dense

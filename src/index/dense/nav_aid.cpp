#include "index/dense/nav_aid.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "index/dense/graph_insert.h"
#include "index/dense/graph_walk.h"
#include "index/dense/hnsw_index.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

static_assert(kNavMaxLinks <= kMaxNeighbors && kNavNearLinks <= kNavMaxLinks);

namespace {

// Graphs of fewer nodes get no aid: a walk from the entry reaches their nodes within its breadth.
constexpr size_t kNavMinGraphNodes = 256;
// Nodes each member's own walk expands to find the members near it.
constexpr size_t kNavBuildBreadth = 32;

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

// The members of `level` nearest to member `member` found by a walk from it over the level
// below (the graph itself for level 0), best first, at most kNavNearLinks, itself left out.
// Nearness is the construction's similarity, like every other link the graph is built from.
size_t nearest_members(const HnswIndex& graph, const NavAid& aid, size_t l, size_t member, uint32_t* out) {
  const NavLevel& level = aid.levels[l];
  const uint32_t node = level.nodes[member];
  const float* query = graph.rows[node];
  std::vector<WalkEntry> found;
  if (l == 0) {
    const RowScorer score{graph, query};
    NodeScore seed{node, 0.0f};
    score(&seed.node, 1, &seed.score);
    found = walk_from(graph, std::span<const NodeScore>(&seed, 1), std::numeric_limits<size_t>::max(),
                      kNavBuildBreadth, score);
  } else {
    const NavLevel& below = aid.levels[l - 1];
    const RowScorer score{graph, query, below.nodes.data()};
    NodeScore seed{static_cast<uint32_t>(below.position(node)), 0.0f};
    score(&seed.node, 1, &seed.score);
    found = walk_from(below, std::span<const NodeScore>(&seed, 1), std::numeric_limits<size_t>::max(),
                      kNavBuildBreadth, score);
    for (WalkEntry& e : found) e.node = below.nodes[e.node];
  }
  size_t count = 0;
  for (const WalkEntry& e : found) {
    if (count == kNavNearLinks) break;
    const uint32_t other = static_cast<uint32_t>(e.node);
    const size_t at = other == node ? level.size() : level.position(other);
    if (at < level.size()) out[count++] = static_cast<uint32_t>(at);
  }
  return count;
}

// Links members [first, size) of level l: each to the members nearest it, then each of those
// back to it while they have room (in member order, so the result does not depend on threads).
void link_members(const HnswIndex& graph, NavAid& aid, size_t l, size_t first) {
  NavLevel& level = aid.levels[l];
  const size_t total = level.size();
  level.link_slots.resize(total * kNavMaxLinks, 0);
  level.link_counts.resize(total, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(first, total, 16), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t m = r.begin(); m < r.end(); ++m) {
      level.link_counts[m] =
          static_cast<uint8_t>(nearest_members(graph, aid, l, m, level.link_slots.data() + m * kNavMaxLinks));
    }
  });
  for (size_t m = first; m < total; ++m) {
    const uint8_t own = level.link_counts[m];
    for (size_t k = 0; k < own; ++k) {
      const uint32_t other = level.link_slots[m * kNavMaxLinks + k];
      uint32_t* slots = level.link_slots.data() + size_t{other} * kNavMaxLinks;
      uint8_t& count = level.link_counts[other];
      if (count >= kNavMaxLinks || std::find(slots, slots + count, m) != slots + count) continue;
      slots[count++] = static_cast<uint32_t>(m);
    }
  }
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
    } else {
      for (uint32_t node : aid.levels[l - 1].nodes) {
        if (node >= first_node && sample_tier(node) > l) joining.push_back(node);
      }
    }
    NavLevel& level = aid.levels[l];
    const size_t first = level.size();
    level.nodes.insert(level.nodes.end(), joining.begin(), joining.end());
    if (level.size() == 0) {
      aid.levels.pop_back();
      break;
    }
    if (level.size() > first) link_members(graph, aid, l, first);
  }
  if (aid.levels.empty()) {
    aid = NavAid{};
    return;
  }
  aid.hubs.clear();
  for (uint32_t node = 0; node < std::min(n, kHubs); ++node) {
    if (can_lead(graph, node)) aid.hubs.push_back(node);
  }
}

}  // namespace nyvalo::index::dense

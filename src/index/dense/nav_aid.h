// The start finder of a proximity graph: a few nested samples of its nodes, each with small link
// lists of its own, searched by short walks from the top so that a walk starts near the query
// instead of at the graph's one stored entry. Derived from the graph in memory and kept up to
// date as it grows; a graph file of the second layout holds it, so a graph read back starts its
// walks where the graph that was written did (see hnsw_codec.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nyvalo::index::dense {

struct HnswIndex;

// Most links a sample member keeps: members it found near it that point different ways, and
// members that found it (see build_nav_aid).
inline constexpr size_t kNavMaxLinks = 16;
// Seeds a search takes from the first level: the best found by a walk over it of
// kNavSeedBreadth expansions, from the best kNavCarry members a walk of kNavLevelBreadth
// expansions found on the level above (and so on up to the last level, scored whole).
inline constexpr size_t kNavSeeds = 16;
inline constexpr size_t kNavSeedBreadth = 4;
inline constexpr size_t kNavCarry = 4;
inline constexpr size_t kNavLevelBreadth = 6;
// Seeds a search also takes from the hubs an aid read from a file of an earlier build lists: the
// best scored of them all (see NavAid::hubs).
inline constexpr size_t kNavHubSeeds = 4;
// A level of at most this many members is scored whole; above it a smaller level is added.
inline constexpr size_t kNavScanMembers = 32;

// One sample: its members (graph node indices, ascending) and, per member, links to other
// members of the same sample (positions into `nodes`, the first link_counts[m] of the m-th group
// of kNavMaxLinks in `link_slots`). Owned by its NavAid.
struct NavLevel {
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> link_slots;
  std::vector<uint8_t> link_counts;

  size_t size() const { return nodes.size(); }
  std::span<const uint32_t> links(size_t member) const {
    return {link_slots.data() + member * kNavMaxLinks, link_counts[member]};
  }
  // Asks for member m's link count and links ahead of links(m), without waiting for them.
  void prefetch_links(size_t member) const {
    __builtin_prefetch(link_counts.data() + member);
    __builtin_prefetch(link_slots.data() + member * kNavMaxLinks);
  }
  // Position of graph node `node` in this level, or size() when it is not a member.
  size_t position(uint32_t node) const;
};

// The samples of one graph, largest first: as many nodes in level l as have a sample tier (a hash
// of their index) above l, so each level holds about 1/16 of the one below it, and every member of
// a level is a member of the levels below. The first level's members are the nodes of such a
// tier; a level above it takes its members spread over the level below when it is made (see
// build_nav_aid), and the nodes of such a tier among those added later. Only nodes with links and
// a finite vector are members. The last level has at most kNavScanMembers members. Empty for a
// graph too small to need one. Owned by its graph (HnswIndex::nav); copied with it.
struct NavAid {
  size_t graph_size = 0;  // node count of the graph it was derived from
  std::vector<NavLevel> levels;
  // The graph's hubs (its first kHubs nodes) that can start a walk, ascending, listed only by an
  // aid read from a file of an earlier build: its levels were linked for a greedy move, and its
  // walks start from the best hubs as well (the levels' walks alone miss whole clusters there).
  // Empty in an aid derived now; kept up to date as the graph grows.
  std::vector<uint32_t> hubs;

  // True when it was derived from a graph of `nodes` nodes and holds a level.
  bool fits(size_t nodes) const { return !levels.empty() && graph_size == nodes; }

  // Derived data: two graphs with equal nodes and links are equal whatever their aids hold.
  bool operator==(const NavAid&) const { return true; }
};

// True when `aid` can start the walks of a graph of `nodes` nodes without reading outside it or
// the aid: graph_size is `nodes`; it has a level; each level is non-empty, its members ascending
// and below `nodes`, its link arrays sized for its members, at most kNavMaxLinks links per member,
// each a position below the level's size; each level's members are members of the level below;
// the hubs are below `nodes`. Says nothing of how well it leads (an aid read from a file).
bool nav_aid_sound(const NavAid& aid, size_t nodes);

// Most members each level of an aid of a graph of `nodes` nodes can have: the nodes whose sample
// tier puts them in it, one entry per level such an aid can have (none below the size that gets
// an aid). A stored aid claiming more is not read (a sound one never does).
std::vector<size_t> nav_level_bounds(size_t nodes);

// The aid of a graph whose arrays fit its node count (empty otherwise). A level above the first
// takes its members from the level below farthest first (each the candidate least similar to its
// most similar member taken), so that groups of near nodes each have one. Each level is linked like
// an upper layer of a layered graph, the last level first: the members that are also in the level
// above first, then the others, each searching the level as linked so far from where a descent
// through the levels above leads, and keeping of what it found only members more like it than
// like any it kept before (so its links point several ways and a walk over the level can cross
// between groups of near members), linked back from them. Deterministic: the result depends on
// the graph only, not on the thread count.
NavAid build_nav_aid(const HnswIndex& graph);

// Brings `aid`, derived from the first aid.graph_size nodes of `graph`, up to all its nodes:
// the new members are linked as build_nav_aid links them; a level is added when the last one
// grows past kNavScanMembers. An aid that does not fit a prefix of the graph is rebuilt.
void extend_nav_aid(NavAid& aid, const HnswIndex& graph);

}  // namespace nyvalo::index::dense

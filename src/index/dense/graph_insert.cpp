#include "index/dense/graph_insert.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "index/dense/insert_memo.h"
#include "index/dense/score_key.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

namespace {

// The first nodes of a graph are inserted one at a time: inserting many at once into a graph
// of a few nodes would leave them linked to whatever little existed when they started.
constexpr size_t kSequentialNodes = 1024;
// Most exact copies of a node its own list keeps (they let a search that reaches one copy reach
// the others; more would only crowd out links that lead somewhere).
constexpr size_t kMaxCopyLinks = 4;
// A hub's list (see kHubs) holds up to kHubLinks links to other hubs that later nodes never
// prune away.
constexpr size_t kHubLinks = 8;
// Nearest keeps: a walk toward a node passes through the node's nearest neighbour, so the node is
// found when that neighbour's list holds it. In a clump of near-duplicates (tens of nodes at
// nearly equal similarity to each other, each with its own near-copies) a list fills with the
// clump's other members, which are more similar to their owner than a late node is, and a late
// node ends up in no list near it: a search by its own vector returns its neighbours but not it.
// After the insertions each new node linked from fewer than kFewInLinks lists that the list of
// its nearest link leaves out is put there, in place of the member linked from the most lists
// (see keep_in_nearest_lists). It replaces a rule that kept each node in kFewInLinks lists (a new
// node in fewer was added to lists with room near it, and a full list kept a member in fewer): in
// a clump that rule filled the lists with members of neighbouring groups that no list could drop.
// Nodes not the top hit of their own vector, of 14,286 sampled of 100k vectors of 384 values,
// built on four threads, and recall@10 at breadths 32 and 64: clumped embeddings (5,000 bases in
// clumps of up to 120 at cosine 0.9 and above, each with 19 noisy copies) 992 with that rule, 2
// without it, 2 with the nearest keeps (recall 0.992 and 1.000); 64 tight clusters 63 (0.951,
// 0.986), 109 and 48 (0.949, 0.986). Keeping every node left out, whatever its in-links, left 41
// there but recall fell to 0.938 and 0.982: each placement takes a link from a diverse list. A
// node in no list is still added to lists with room near it (then force_link).
constexpr uint32_t kFewInLinks = 3;
// Outposts: a walk, which passes through the hubs (linked to each other and from many nodes),
// reaches a region none of the hubs lies in only through some link into it, which ordinary lists,
// chosen among near nodes, seldom keep. After each run, one in kOutpostStride of its nodes past the
// first kSequentialNodes (chosen by index, so every way of growing a graph samples the same nodes)
// finds its most similar hub; a node less similar to that hub than to each of its own links lies in
// such a region, and the hub links to up to kOutpostsPerHub of them, farthest first, none already
// led into its region by a member of the hub's list (one as similar to it as its own links). On
// 100k tight clusters (10 of 64 without a hub) the nodes not the top hit of their own vector fell
// from 115 to 82 of 20,000 sampled (those in the clusters without a hub from 57 to 23), recall@10
// at the default breadth rose from 0.981 to 0.986; on 100k clustered vectors stored four times from
// 16 to 9; groups of near-copies kept theirs (0 and 4-5). (Measured with the start finder of the
// time, which also seeded walks at the hubs; with the levels' walks that replaced it, tight
// clusters leave 75-84.)
constexpr size_t kOutpostStride = 16;
constexpr size_t kOutpostsPerHub = 2;
// Passes of the reachability repair (one almost always suffices).
constexpr size_t kRepairPasses = 4;
// Graphs of at least this many nodes have the nodes the entry reaches found on the work pool.
constexpr size_t kParallelReachNodes = 16384;
// Bytes of a reached node's vector fetched ahead of its scoring: the processor streams the rest
// once the kernel reads on, and asking for whole rows stalls on the outstanding fetches.
constexpr size_t kPrefetchBytes = 256;


// A node with its similarity to whatever the current search or list is about.
struct Scored {
  float score;
  uint32_t node;
};

// Total order, best first: larger score (NaN last), then the lower node.
bool better(const Scored& a, const Scored& b) {
  const uint32_t ka = descending_key(a.score);
  const uint32_t kb = descending_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node < b.node;
}
// The same orders as objects, so that the heaps and sorts inline them.
struct Better {
  bool operator()(const Scored& a, const Scored& b) const { return better(a, b); }
};
struct Worse {
  bool operator()(const Scored& a, const Scored& b) const { return better(b, a); }
};

// One spin lock per node orders the changes to the node's link slots and count while nodes are
// inserted in parallel (searches read a list without it; see Inserter::read_links). Owned by
// one insertion run.
class NodeLocks {
 public:
  explicit NodeLocks(size_t n) : flags_(std::make_unique<std::atomic<bool>[]>(n)) {}
  void lock(size_t node) {
    while (flags_[node].exchange(true, std::memory_order_acquire)) {
      while (flags_[node].load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock(size_t node) { flags_[node].store(false, std::memory_order_release); }

 private:
  std::unique_ptr<std::atomic<bool>[]> flags_;
};

// Per-thread buffers of the construction search and the neighbour choice.
struct Scratch {
  std::vector<uint64_t> seen;      // one bit per node: visited by the current search
  std::vector<uint32_t> touched;   // the nodes whose bits are set
  std::vector<Scored> frontier;  // heap, best on top
  std::vector<Scored> found;     // heap, worst on top
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_scores;
  std::vector<const float*> rows;

  // Starts a new visit; every node counts as unvisited. (A bit per node keeps the set in the
  // nearer caches; clearing only the bits the last search set keeps the start cheap.)
  void new_visit(size_t n) {
    const size_t words = (n + 63) / 64;
    if (seen.size() != words) {
      seen.assign(words, 0);
    } else {
      for (uint32_t node : touched) seen[node >> 6] = 0;
    }
    touched.clear();
  }
  bool visit(uint32_t node) {
    uint64_t& word = seen[node >> 6];
    const uint64_t bit = uint64_t{1} << (node & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    touched.push_back(node);
    return true;
  }
};

// The state of one insertion run over a graph whose arrays are sized for all its nodes.
struct Inserter {
  HnswIndex& graph;
  size_t n;
  size_t dim;
  size_t width;  // the graph's links per node
  NodeLocks locks;
  // The per-node knowledge of the run, taken over from the previous run over the graph's first
  // nodes when it kept it, and left to the next one:
  //  - usable: 1 when the node's vector is all finite numbers;
  //  - in_links: lists each node is in; a node a pruned list would leave in none keeps its link;
  //  - link_scores: per node, slot by slot, the similarity of each list member to it, kept while
  //    scores_known is 1 (both change only under the node's lock), so a full list is chosen anew
  //    without scoring its members again. The kernel gives a pair the same bits either way
  //    round, so a kept score is the one scoring would give, in this run or a later one;
  //  - closest_keys, closest_slots, pinned_counts: while choice_known is 1 (all four change only
  //    under the node's lock), what the last choice of the node's list found (see rechoose).
  std::unique_ptr<InsertMemo> memo;
  uint8_t* usable;
  float* link_scores;
  uint8_t* scores_known;
  uint32_t* closest_keys;
  uint8_t* closest_slots;
  uint8_t* pinned_counts;
  uint8_t* choice_known;
  // Every similarity the construction compares comes from the construction kernel.
  simd::DotF32RowsFn dot_rows = simd::dispatch_table().build_dot_rows;
  tbb::enumerable_thread_specific<Scratch> scratch;

  // Nodes below `first` are linked as a build left them: a node with links is usable (a node
  // that cannot be linked gets none), so only the new nodes and old ones without links have their
  // values checked. With the graph's memo of its first `first` nodes, only the new nodes are.
  Inserter(HnswIndex& g, size_t first)
      : graph(g), n(g.size()), dim(g.dim), width(g.width), locks(g.size()),
        memo(first > 0 ? g.insert_memo.take(first, g.width) : nullptr) {
    const size_t from = memo != nullptr ? first : 0;
    if (memo == nullptr) memo = std::make_unique<InsertMemo>();
    memo->in_links.resize(n, 0);
    memo->usable.resize(n, 0);
    memo->link_scores.resize(n * width);
    memo->scores_known.resize(n, 0);
    memo->closest_keys.resize(n * width);
    memo->closest_slots.resize(n * width);
    memo->pinned_counts.resize(n, 0);
    memo->choice_known.resize(n, 0);
    usable = memo->usable.data();
    link_scores = memo->link_scores.data();
    scores_known = memo->scores_known.data();
    closest_keys = memo->closest_keys.data();
    closest_slots = memo->closest_slots.data();
    pinned_counts = memo->pinned_counts.data();
    choice_known = memo->choice_known.data();
    tbb::parallel_for(tbb::blocked_range<size_t>(from, n, 1024), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k < r.end(); ++k) {
        if (k < first && graph.link_counts[k] > 0) {
          usable[k] = 1;
          for (uint32_t x : graph.links(k)) {
            if (x < n) in_link(x).fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        const float* v = row(k);
        bool finite = true;
        for (size_t d = 0; d < dim; ++d) finite &= std::isfinite(v[d]);
        usable[k] = finite ? 1 : 0;
      }
    });
  }

  // Hands the per-node knowledge to the graph for its next extend.
  void keep_memo() {
    memo->nodes = n;
    memo->width = width;
    graph.insert_memo.keep(std::move(memo));
  }

  std::atomic_ref<uint32_t> in_link(size_t node) const { return std::atomic_ref(memo->in_links[node]); }
  const float* row(size_t node) const { return graph.rows[node]; }
  uint32_t* slots(size_t node) const { return graph.link_slots.data() + node * width; }
  // Asks for node's vector to be brought into the cache ahead of its scoring.
  void prefetch_row(size_t node) const {
    const char* bytes = reinterpret_cast<const char*>(row(node));
    for (size_t at = 0; at < std::min<size_t>(dim * sizeof(float), kPrefetchBytes); at += 64) __builtin_prefetch(bytes + at);
  }
  bool same_vector(size_t a, size_t b) const {
    return std::memcmp(row(a), row(b), dim * sizeof(float)) == 0;
  }

  // Copies node's links into `out`; answers their count. Taken without the node's lock: while
  // another thread changes the list, the copy may mix its old and new members, which a search
  // tolerates (every slot always holds some node). Every change to a list is made through
  // set_links, so the reads and writes that meet are atomic.
  size_t read_links(size_t node, uint32_t* out) const {
    const size_t count = std::min<size_t>(std::atomic_ref(graph.link_counts[node]).load(std::memory_order_relaxed), width);
    uint32_t* list = slots(node);
    for (size_t k = 0; k < count; ++k) out[k] = std::atomic_ref(list[k]).load(std::memory_order_relaxed);
    return count;
  }
  // Writes values[0, count) to node's slots from slot `from`, then sets its link count to `total`
  // (the caller holds the node's lock).
  void set_links(size_t node, size_t from, const uint32_t* values, size_t count, size_t total) {
    uint32_t* list = slots(node);
    for (size_t k = 0; k < count; ++k) std::atomic_ref(list[from + k]).store(values[k], std::memory_order_relaxed);
    std::atomic_ref(graph.link_counts[node]).store(static_cast<uint8_t>(total), std::memory_order_relaxed);
  }

  // Similarities of `query` to `count` nodes, through the construction kernel.
  void score_nodes(const float* query, const uint32_t* nodes, size_t count, float* out, Scratch& s) {
    s.rows.resize(count);
    for (size_t k = 0; k < count; ++k) s.rows[k] = row(nodes[k]);
    dot_rows(query, s.rows.data(), count, dim, out);
  }

  // Greedy search from `start` keeping the best `breadth` nodes found; score_batch(nodes,
  // count, out) scores them. Leaves them in s.found, best first. Newly reached nodes wait in
  // s.fresh until a multiple of 8 can be scored together (their vectors are fetched in the
  // meantime), and all are scored before the search may stop.
  template <class ScoreBatch>
  void search(size_t start, size_t breadth, Scratch& s, ScoreBatch&& score_batch) {
    constexpr size_t kBatch = 8;
    s.new_visit(n);
    s.frontier.clear();
    s.found.clear();
    s.fresh.clear();
    const uint32_t first = static_cast<uint32_t>(start);
    float first_score;
    score_batch(&first, 1, &first_score);
    s.visit(first);
    s.frontier.push_back({first_score, first});
    s.found.push_back({first_score, first});
    const auto score_fresh = [&](size_t count) {
      s.fresh_scores.resize(count);
      score_batch(s.fresh.data(), count, s.fresh_scores.data());
      for (size_t k = 0; k < count; ++k) {
        const Scored c{s.fresh_scores[k], s.fresh[k]};
        if (s.found.size() >= breadth && !better(c, s.found.front())) continue;
        s.frontier.push_back(c);
        std::push_heap(s.frontier.begin(), s.frontier.end(), Worse{});
        s.found.push_back(c);
        std::push_heap(s.found.begin(), s.found.end(), Better{});
        if (s.found.size() > breadth) {
          std::pop_heap(s.found.begin(), s.found.end(), Better{});
          s.found.pop_back();
        }
      }
      s.fresh.erase(s.fresh.begin(), s.fresh.begin() + static_cast<std::ptrdiff_t>(count));
    };
    std::array<uint32_t, kMaxNeighbors> links;
    while (true) {
      bool stop = s.frontier.empty();
      if (!stop) {
        const Scored& next = s.frontier.front();
        stop = s.found.size() >= breadth && better(s.found.front(), next);
      }
      if (stop) {
        if (s.fresh.empty()) break;
        score_fresh(s.fresh.size());
        continue;
      }
      std::pop_heap(s.frontier.begin(), s.frontier.end(), Worse{});
      const uint32_t node = s.frontier.back().node;
      s.frontier.pop_back();
      const size_t count = read_links(node, links.data());
      for (size_t k = 0; k < count; ++k) {
        if (links[k] < n && s.visit(links[k])) {
          s.fresh.push_back(links[k]);
          prefetch_row(links[k]);
        }
      }
      if (s.fresh.size() >= kBatch) score_fresh(s.fresh.size() / kBatch * kBatch);
    }
    std::sort(s.found.begin(), s.found.end(), Better{});
  }

  void search_near(size_t node, size_t start, Scratch& s) {
    const float* query = row(node);
    search(start, kBuildBreadth, s, [&](const uint32_t* nodes, size_t count, float* out) {
      score_nodes(query, nodes, count, out, s);
    });
  }

  // The diversity rule: walks `cands` (best first by similarity to `base`) and keeps a
  // candidate unless it is more similar to a node already kept than to `base`, or an exact
  // copy of one. Exact copies of `base` are kept (at most kMaxCopyLinks) without that test and
  // never rule out another candidate: against a copy the test says nothing. out[0, kept) hold
  // nodes kept beforehand (kept without the test, and testing the others); answers the count in
  // `out`, at most `capacity`. With `closest`, closest[k] and closest_at[k] are set for each node
  // out[k] that was tested (see diverse_from; positions in `out` when *clean) and *clean tells
  // whether no copy of `base` was kept.
  size_t choose(size_t base, const Scored* cands, size_t count, uint32_t* out, size_t kept, size_t capacity,
                uint32_t* closest = nullptr, uint8_t* closest_at = nullptr, bool* clean = nullptr) {
    std::array<const float*, kMaxNeighbors> kept_rows;  // kept nodes that are not copies
    size_t distinct = 0, copies = 0;
    for (size_t k = 0; k < kept; ++k) {
      if (same_vector(out[k], base)) {
        ++copies;
      } else {
        kept_rows[distinct++] = row(out[k]);
      }
    }
    const size_t pinned = kept;
    for (size_t c = 0; c < count && kept < capacity; ++c) {
      const uint32_t node = cands[c].node;
      if (node == base || !usable[node] || std::find(out, out + pinned, node) != out + pinned) continue;
      if (same_vector(node, base)) {
        if (copies == kMaxCopyLinks) continue;
        ++copies;
        out[kept++] = node;
        continue;
      }
      uint32_t most;
      uint8_t most_at;
      if (!diverse_from(node, descending_key(cands[c].score), kept_rows.data(), distinct, &most, &most_at)) continue;
      kept_rows[distinct++] = row(node);
      if (closest != nullptr) {
        closest[kept] = most;
        closest_at[kept] = most_at;
      }
      out[kept++] = node;
    }
    if (clean != nullptr) *clean = copies == 0;
    return kept;
  }

  // The diversity test of `node`, whose similarity key to the base is `own`, against the kept
  // rows[0, count): true when it is less similar to each than to the base (an exact copy of one
  // ties with it at best: it would add nothing). When true, *closest is the largest similarity
  // key to them (0 for none) and *closest_at the position of the first row with it.
  bool diverse_from(uint32_t node, uint32_t own, const float* const* rows, size_t count, uint32_t* closest,
                    uint8_t* closest_at) {
    // Kept nodes are tested two at a time (so few rows are scored past the one that rules a
    // candidate out), the most similar to the base first: most candidates that fail, fail
    // against those.
    std::array<float, 2> sims;
    uint32_t most = 0;
    size_t most_at = 0;
    for (size_t from = 0; from < count; from += 2) {
      const size_t batch = std::min<size_t>(2, count - from);
      dot_rows(row(node), rows + from, batch, dim, sims.data());
      for (size_t k = 0; k < batch; ++k) {
        const uint32_t key = descending_key(sims[k]);
        if (key > own || (key == own && std::memcmp(row(node), rows[from + k], dim * sizeof(float)) == 0)) return false;
        if (key > most) {
          most = key;
          most_at = from + k;
        }
      }
    }
    *closest = most;
    *closest_at = static_cast<uint8_t>(most_at);
    return true;
  }

  // choose() for target's full list and `node` (cands: its members and the node, best first by
  // similarity to the target) when the list is as the last choice left it (choice_known, no
  // copies) with the same pinned members out[0, pinned), and `node` is no copy of the target.
  // A member was tested then against the members ahead of it, and meets now those of them kept
  // again plus `node` when kept: while the closest of them then is kept again, its key then and
  // the member's similarity to `node` decide, without scoring the others again. A tie with its
  // own similarity, or a closest member not kept again, has it tested in full. The same result
  // as choose(); closest[k] and closest_at[k] are set for each tested out[k].
  size_t rechoose(size_t target, const Scored* cands, size_t count, uint32_t node, uint32_t* out, size_t pinned,
                  uint32_t* closest, uint8_t* closest_at) {
    constexpr uint8_t kNotKept = 0xff;
    const uint32_t* list = slots(target);
    const uint32_t* key_then = closest_keys + target * width;
    const uint8_t* slot_then = closest_slots + target * width;
    std::array<const float*, kMaxNeighbors> kept_rows;
    std::array<uint8_t, kMaxNeighbors> placed;  // per slot of the list: its member's position in `out`
    placed.fill(kNotKept);
    for (size_t k = 0; k < pinned; ++k) {
      kept_rows[k] = row(out[k]);
      placed[k] = static_cast<uint8_t>(k);
    }
    size_t kept = pinned;
    bool ahead_then = pinned > 0;  // the current member had members ahead of it then
    uint8_t node_at = kNotKept;
    for (size_t c = 0; c < count && kept < width; ++c) {
      const uint32_t member = cands[c].node;
      if (std::find(out, out + pinned, member) != out + pinned) continue;
      const uint32_t own = descending_key(cands[c].score);
      uint32_t most = 0;
      uint8_t most_at = 0;
      bool decided = false, keep = false;
      size_t slot = width;
      if (member != node) {
        slot = static_cast<size_t>(std::find(list + pinned, list + width, member) - list);
        bool any = false;
        const bool closest_kept = !ahead_then || placed[slot_then[slot]] != kNotKept;
        if (ahead_then && closest_kept) {
          most = key_then[slot];
          most_at = placed[slot_then[slot]];
          any = true;
        }
        if (closest_kept) {
          if (node_at != kNotKept) {
            float sim;
            const float* node_row = row(node);
            dot_rows(row(member), &node_row, 1, dim, &sim);
            const uint32_t key = descending_key(sim);
            if (!any || key > most) {
              most = key;
              most_at = node_at;
            }
            any = true;
          }
          decided = !any || most != own;
          keep = !any || most < own;
        }
        ahead_then = true;
      }
      if (!decided) keep = diverse_from(member, own, kept_rows.data(), kept, &most, &most_at);
      if (!keep) continue;
      if (member == node) {
        node_at = static_cast<uint8_t>(kept);
      } else {
        placed[slot] = static_cast<uint8_t>(kept);
      }
      kept_rows[kept] = row(member);
      closest[kept] = most;
      closest_at[kept] = most_at;
      out[kept++] = member;
    }
    return kept;
  }

  // Records what the choice of node's list (its lock held) found; `known` false forgets it.
  void note_choice(size_t node, bool known, size_t pinned, const uint32_t* closest, const uint8_t* closest_at,
                   size_t count) {
    choice_known[node] = known && node >= kHubs ? 1 : 0;
    if (!choice_known[node]) return;
    pinned_counts[node] = static_cast<uint8_t>(pinned);
    std::copy(closest + pinned, closest + count, closest_keys + node * width + pinned);
    std::copy(closest_at + pinned, closest_at + count, closest_slots + node * width + pinned);
  }

  // The similarities of target's members to it, slot by slot (the caller holds its lock),
  // scored only when not kept.
  const float* member_scores(size_t target, Scratch& s) {
    float* scores = link_scores + target * width;
    if (!scores_known[target]) {
      score_nodes(row(target), slots(target), graph.link_counts[target], scores, s);
      scores_known[target] = 1;
    }
    return scores;
  }

  // True when target's list (whose lock the caller holds) has `node` or an exact copy of it
  // (which would only crowd the list; copies of the target itself are its own list's business).
  bool holds(size_t target, uint32_t node) const {
    const uint32_t* list = slots(target);
    const size_t count = graph.link_counts[target];
    for (size_t k = 0; k < count; ++k) {
      if (list[k] == node || (same_vector(list[k], node) && !same_vector(node, target))) return true;
    }
    return false;
  }

  // Puts `node` (similarity `score` to `target`) into a free slot of target's list (whose lock
  // the caller holds); false when the list is full.
  bool append_link(size_t target, uint32_t node, float score) {
    const size_t count = graph.link_counts[target];
    if (count == width) return false;
    link_scores[target * width + count] = score;
    choice_known[target] = 0;
    set_links(target, count, &node, 1, count + 1);
    in_link(node).fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Adds `node` (similarity `score` to `target`) to target's list; a full list is chosen anew
  // from its members and the node by the diversity rule around `target`.
  void link_back(size_t target, uint32_t node, float score, Scratch& s) {
    locks.lock(target);
    uint32_t* list = slots(target);
    if (holds(target, node) || append_link(target, node, score)) {
      locks.unlock(target);
      return;
    }
    const float* scores = member_scores(target, s);
    std::array<Scored, kMaxNeighbors + 1> room;
    const std::span<Scored> cands(room.data(), width + 1);
    for (size_t k = 0; k < width; ++k) cands[k] = {scores[k], list[k]};
    cands[width] = {score, node};
    std::sort(cands.begin(), cands.end(), Better{});
    if (cands.back().node == node) {
      // Less similar to the target than every member: the members, chosen by the same rule,
      // would fill the list again before the node's turn.
      locks.unlock(target);
      return;
    }
    std::array<uint32_t, kMaxNeighbors> chosen;
    size_t pinned = 0;
    if (target < kHubs && node >= kHubs) {
      // A hub keeps its most diverse links to other hubs.
      std::array<Scored, kMaxNeighbors> hubs;
      size_t hub_count = 0;
      for (const Scored& c : cands) {
        if (c.node < kHubs) hubs[hub_count++] = c;
      }
      pinned = choose(target, hubs.data(), hub_count, chosen.data(), 0, kHubLinks);
    }
    std::array<uint32_t, kMaxNeighbors> closest;
    std::array<uint8_t, kMaxNeighbors> closest_at;
    size_t kept;
    bool clean = true;
    if (choice_known[target] && pinned_counts[target] == pinned && std::equal(chosen.begin(), chosen.begin() + pinned, list) &&
        !same_vector(node, target)) {
      kept = rechoose(target, cands.data(), cands.size(), node, chosen.data(), pinned, closest.data(), closest_at.data());
    } else {
      kept = choose(target, cands.data(), cands.size(), chosen.data(), pinned, width, closest.data(), closest_at.data(),
                    &clean);
    }
    note_choice(target, clean, pinned, closest.data(), closest_at.data(), kept);
    for (size_t k = 0; k < width; ++k) {
      if (std::find(chosen.begin(), chosen.begin() + kept, list[k]) == chosen.begin() + kept) {
        in_link(list[k]).fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (std::find(chosen.begin(), chosen.begin() + kept, node) != chosen.begin() + kept) {
      in_link(node).fetch_add(1, std::memory_order_relaxed);
    }
    float* kept_scores = link_scores + target * width;
    for (size_t k = 0; k < kept; ++k) {
      kept_scores[k] = std::find_if(cands.begin(), cands.end(), [&](const Scored& c) { return c.node == chosen[k]; })->score;
    }
    std::fill(chosen.begin() + kept, chosen.begin() + width, 0u);  // unused slots hold 0
    set_links(target, 0, chosen.data(), width, kept);
    locks.unlock(target);
  }

  // Links one node: search from the entry, keep a diverse set of what was found, link back.
  void insert(size_t node, size_t entry, Scratch& s) {
    if (!usable[node] || node == entry) return;
    search_near(node, entry, s);
    std::array<uint32_t, kMaxNeighbors> chosen;
    std::array<uint32_t, kMaxNeighbors> closest;
    std::array<uint8_t, kMaxNeighbors> closest_at;
    bool clean = true;
    const size_t kept =
        choose(node, s.found.data(), s.found.size(), chosen.data(), 0, width, closest.data(), closest_at.data(), &clean);
    std::array<float, kMaxNeighbors> scores;
    for (size_t k = 0; k < kept; ++k) {
      for (const Scored& f : s.found) {
        if (f.node == chosen[k]) {
          scores[k] = f.score;
          break;
        }
      }
    }
    locks.lock(node);
    set_links(node, 0, chosen.data(), kept, kept);
    std::copy(scores.begin(), scores.begin() + kept, link_scores + node * width);
    scores_known[node] = 1;
    note_choice(node, clean, 0, closest.data(), closest_at.data(), kept);
    locks.unlock(node);
    for (size_t k = 0; k < kept; ++k) in_link(chosen[k]).fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < kept; ++k) link_back(chosen[k], static_cast<uint32_t>(node), scores[k], s);
    if (in_link(node).load(std::memory_order_relaxed) == 0) add_in_links(node, s);
    // No list took the node back: its nearest neighbour gives up its least similar link whose
    // target is linked from elsewhere too (the node would otherwise be reachable from nowhere).
    if (kept > 0 && in_link(node).load(std::memory_order_relaxed) == 0) force_link(chosen[0], static_cast<uint32_t>(node), scores[0], s);
  }

  // Adds `node`, kept in no list, to the first list with room of the nodes its search found
  // (s.found), nearest first.
  void add_in_links(size_t node, const Scratch& s) {
    for (const Scored& f : s.found) {
      if (in_link(node).load(std::memory_order_relaxed) > 0) return;
      if (f.node == node) continue;
      locks.lock(f.node);
      if (!holds(f.node, static_cast<uint32_t>(node))) append_link(f.node, static_cast<uint32_t>(node), f.score);
      locks.unlock(f.node);
    }
  }

  // Puts `node` (similarity `score` to `target`) into target's list in place of the least
  // similar member linked from another list as well (a hub's links to hubs excepted); nothing
  // when there is no such member.
  void force_link(size_t target, uint32_t node, float score, Scratch& s) {
    locks.lock(target);
    uint32_t* list = slots(target);
    const size_t count = graph.link_counts[target];
    if (append_link(target, node, score)) {
      locks.unlock(target);
      return;
    }
    const float* scores = member_scores(target, s);
    size_t worst = count;
    for (size_t k = 0; k < count; ++k) {
      if (list[k] == node) {
        worst = count;
        break;
      }
      if (in_link(list[k]).load(std::memory_order_relaxed) < 2 || (target < kHubs && list[k] < kHubs)) continue;
      if (worst == count || better(Scored{scores[worst], list[worst]}, Scored{scores[k], list[k]})) worst = k;
    }
    if (worst < count) replace_link(target, worst, node, score);
    locks.unlock(target);
  }

  // A node the list of its nearest link leaves out, and their similarity.
  struct LeftOut {
    uint32_t node;
    uint32_t nearest;
    float score;
  };

  // The slot of the member of target's full list linked from the most lists (the last such slot,
  // the least similar of them to the target as the list was chosen) among those linked from
  // another list as well, a hub's links to hubs excepted; the link count when there is none.
  size_t most_linked_member(size_t target) const {
    const size_t count = graph.link_counts[target];
    const uint32_t* list = slots(target);
    size_t chosen = count;
    uint32_t most = 1;
    for (size_t k = 0; k < count; ++k) {
      if (target < kHubs && list[k] < kHubs) continue;
      const uint32_t links = in_link(list[k]).load(std::memory_order_relaxed);
      if (links > most || (links == most && chosen < count)) {
        chosen = k;
        most = links;
      }
    }
    return chosen;
  }

  // The similarities of target's members to it, slot by slot: the kept ones, or scored into
  // `out` (the run's knowledge is not written, so threads may ask at once).
  const float* known_scores(size_t target, std::array<float, kMaxNeighbors>& out, Scratch& s) {
    if (scores_known[target]) return link_scores + target * width;
    score_nodes(row(target), slots(target), graph.link_counts[target], out.data(), s);
    return out.data();
  }

  // Puts each node of [first, n) past the first kSequentialNodes (so that a small graph grown by
  // several calls stays the graph one call gives) and linked from fewer than kFewInLinks lists
  // into the list of its nearest link when that list leaves it out (see the nearest keeps
  // above), in place of the member linked from the most lists: in a clump, one of the near
  // members every near node links to, not a node only this list leads to. The nodes left out are
  // found on the work pool from the lists as the insertions left them; the links are then placed
  // in node order, so the result depends on the links only.
  void keep_in_nearest_lists(size_t from) {
    const size_t first = std::max(from, kSequentialNodes);
    if (first >= n) return;
    constexpr size_t kPart = 1024;
    std::vector<std::vector<LeftOut>> parts((n - first + kPart - 1) / kPart);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      Scratch& s = scratch.local();
      std::array<float, kMaxNeighbors> own;
      for (size_t part = r.begin(); part < r.end(); ++part) {
        for (size_t u = first + part * kPart; u < std::min(n, first + (part + 1) * kPart); ++u) {
          const size_t count = graph.link_counts[u];
          if (!usable[u] || count == 0 || in_link(u).load(std::memory_order_relaxed) >= kFewInLinks) continue;
          const float* scores = known_scores(u, own, s);
          const uint32_t* list = slots(u);
          size_t best = 0;
          for (size_t k = 1; k < count; ++k) {
            if (better(Scored{scores[k], list[k]}, Scored{scores[best], list[best]})) best = k;
          }
          if (!holds(list[best], static_cast<uint32_t>(u))) {
            parts[part].push_back(LeftOut{static_cast<uint32_t>(u), list[best], scores[best]});
          }
        }
      }
    });
    for (const std::vector<LeftOut>& part : parts) {
      for (const LeftOut& o : part) {
        if (holds(o.nearest, o.node) || append_link(o.nearest, o.node, o.score)) continue;
        const size_t slot = most_linked_member(o.nearest);
        if (slot < graph.link_counts[o.nearest]) replace_link(o.nearest, slot, o.node, o.score);
      }
    }
  }

  // A node offered to a hub as an outpost: its similarity to the hub and the similarity key of
  // its least similar link (a member of the hub's list at least that similar to it already
  // leads into its region).
  struct Offer {
    float score;
    uint32_t node;
    uint32_t reach;
  };

  // Links hubs to outposts among the nodes [first, n) (see kOutpostStride); the graph's
  // insertions are done. Each sampled node is scored against the hubs on the work pool; the
  // links are then placed hub by hub, farthest first, so the result depends on the links only.
  void place_outposts(size_t first) {
    const size_t from = (std::max(first, kSequentialNodes) + kOutpostStride - 1) / kOutpostStride * kOutpostStride;
    if (from >= n) return;
    std::vector<uint32_t> hubs;
    std::vector<const float*> hub_rows;
    for (size_t h = 0; h < std::min(n, kHubs); ++h) {
      if (usable[h] && graph.link_counts[h] > 0) {
        hubs.push_back(static_cast<uint32_t>(h));
        hub_rows.push_back(row(h));
      }
    }
    if (hubs.empty()) return;
    // Per sampled node: the offer to its most similar hub (at hub_at[i], a position in `hubs`),
    // none when the node is not farther from that hub than from each of its links.
    const size_t samples = (n - from + kOutpostStride - 1) / kOutpostStride;
    std::vector<Offer> offers(samples);
    std::vector<uint32_t> hub_at(samples, UINT32_MAX);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, samples, 64), [&](const tbb::blocked_range<size_t>& r) {
      Scratch& s = scratch.local();
      std::array<float, kHubs> sims;
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const size_t node = from + i * kOutpostStride;
        const size_t count = graph.link_counts[node];
        if (!usable[node] || count == 0) continue;
        dot_rows(row(node), hub_rows.data(), hubs.size(), dim, sims.data());
        Scored best{sims[0], 0};
        for (uint32_t k = 1; k < hubs.size(); ++k) {
          if (better(Scored{sims[k], k}, best)) best = Scored{sims[k], k};
        }
        const float* scores = member_scores(node, s);
        uint32_t reach = descending_key(scores[0]);
        for (size_t k = 1; k < count; ++k) reach = std::min(reach, descending_key(scores[k]));
        if (descending_key(best.score) >= reach) continue;
        offers[i] = Offer{best.score, static_cast<uint32_t>(node), reach};
        hub_at[i] = best.node;
      }
    });
    std::vector<std::vector<Offer>> offered(hubs.size());
    for (size_t i = 0; i < samples; ++i) {
      if (hub_at[i] != UINT32_MAX) offered[hub_at[i]].push_back(offers[i]);
    }
    Scratch& s = scratch.local();
    for (size_t k = 0; k < hubs.size(); ++k) {
      std::sort(offered[k].begin(), offered[k].end(), [](const Offer& a, const Offer& b) {
        return better(Scored{b.score, b.node}, Scored{a.score, a.node});  // farthest first
      });
      size_t placed = 0;
      for (size_t c = 0; c < offered[k].size() && placed < kOutpostsPerHub; ++c) {
        placed += add_outpost(hubs[k], offered[k][c], s) ? 1 : 0;
      }
    }
  }

  // Puts the offered node into the hub's list unless the list holds it, a copy of it or a
  // member that leads into its region: in a free slot, or in place of the member another member
  // stands in for best (the largest similarity to another member less its similarity to the
  // hub) among those that are no hub and are linked from another list as well. (Replacing the
  // member most similar to the hub, or the one in the most lists, cut members of groups of
  // near-copies off.) True when it was placed.
  bool add_outpost(size_t hub, const Offer& offer, Scratch& s) {
    const size_t count = graph.link_counts[hub];
    const uint32_t* list = slots(hub);
    if (holds(hub, offer.node)) return false;
    std::array<float, kMaxNeighbors> sims;
    score_nodes(row(offer.node), list, count, sims.data(), s);
    for (size_t k = 0; k < count; ++k) {
      if (descending_key(sims[k]) >= offer.reach) return false;
    }
    if (append_link(hub, offer.node, offer.score)) return true;
    if (count < 2) return false;
    const float* scores = member_scores(hub, s);
    std::array<const float*, kMaxNeighbors> rows;
    for (size_t k = 0; k < count; ++k) rows[k] = row(list[k]);
    size_t replaced = count;
    uint32_t replaced_key = 0;
    for (size_t k = 0; k < count; ++k) {
      if (list[k] < kHubs || in_link(list[k]).load(std::memory_order_relaxed) < 2) continue;
      dot_rows(rows[k], rows.data(), count, dim, sims.data());
      size_t nearest = k == 0 ? 1 : 0;  // the other member most similar to this one
      for (size_t j = nearest + 1; j < count; ++j) {
        if (j != k && descending_key(sims[j]) > descending_key(sims[nearest])) nearest = j;
      }
      const uint32_t key = descending_key(sims[nearest] - scores[k]);
      if (replaced == count || key > replaced_key) {
        replaced = k;
        replaced_key = key;
      }
    }
    if (replaced == count) return false;
    replace_link(hub, replaced, offer.node, offer.score);
    return true;
  }

  // Puts `node` (similarity `score` to `target`) in slot `slot` of target's full list (whose lock
  // the caller holds, if others run), in place of the member there.
  void replace_link(size_t target, size_t slot, uint32_t node, float score) {
    in_link(slots(target)[slot]).fetch_sub(1, std::memory_order_relaxed);
    link_scores[target * width + slot] = score;
    choice_known[target] = 0;
    set_links(target, slot, &node, 1, graph.link_counts[target]);
    in_link(node).fetch_add(1, std::memory_order_relaxed);
  }

  // The first usable node, or 0 when there is none.
  size_t first_usable() const {
    for (size_t k = 0; k < n; ++k) {
      if (usable[k]) return k;
    }
    return 0;
  }

  // The usable hub nearest (in Euclidean distance) to the mean of the usable hubs' vectors, or
  // `fallback` when no hub is usable. It depends only on the hubs, so extends past them keep it.
  size_t central_hub(size_t fallback) {
    const size_t hubs = std::min(n, kHubs);
    std::vector<double> total(dim, 0.0);
    std::vector<uint32_t> nodes;
    std::vector<const float*> rows;
    for (size_t k = 0; k < hubs; ++k) {
      if (!usable[k]) continue;
      nodes.push_back(static_cast<uint32_t>(k));
      rows.push_back(row(k));
      for (size_t d = 0; d < dim; ++d) total[d] += row(k)[d];
    }
    if (nodes.empty()) return fallback;
    std::vector<float> mean(dim);
    for (size_t d = 0; d < dim; ++d) mean[d] = static_cast<float>(total[d] / static_cast<double>(nodes.size()));
    // Ranking by 2 v.m - v.v is ranking by -|v - m|^2.
    std::vector<float> to_mean(nodes.size());
    dot_rows(mean.data(), rows.data(), rows.size(), dim, to_mean.data());
    Scored best{0.0f, UINT32_MAX};
    for (size_t k = 0; k < nodes.size(); ++k) {
      float self;
      dot_rows(rows[k], &rows[k], 1, dim, &self);
      const Scored c{2.0f * to_mean[k] - self, nodes[k]};
      if (best.node == UINT32_MAX || better(c, best)) best = c;
    }
    return best.node;
  }

  // Marks in `reached` every node reachable from `from` that is not marked yet.
  void mark_reachable(size_t from, std::vector<uint8_t>& reached, std::vector<uint32_t>& stack) const {
    if (reached[from]) return;
    reached[from] = 1;
    stack.assign(1, static_cast<uint32_t>(from));
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      for (uint32_t x : graph.links(u)) {
        if (x < n && !reached[x]) {
          reached[x] = 1;
          stack.push_back(x);
        }
      }
    }
  }

  // Marks in `reached` (nothing marked yet) every node reachable from `from`: the set
  // mark_reachable marks, found level by level on the work pool for a large graph.
  void mark_all_reachable(size_t from, std::vector<uint8_t>& reached, std::vector<uint32_t>& stack) const {
    if (n < kParallelReachNodes) {
      mark_reachable(from, reached, stack);
      return;
    }
    reached[from] = 1;
    std::vector<uint32_t> level(1, static_cast<uint32_t>(from));
    tbb::enumerable_thread_specific<std::vector<uint32_t>> next;
    while (!level.empty()) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, level.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
        std::vector<uint32_t>& out = next.local();
        for (size_t i = r.begin(); i < r.end(); ++i) {
          for (uint32_t x : graph.links(level[i])) {
            if (x >= n) continue;
            std::atomic_ref<uint8_t> mark(reached[x]);
            if (mark.load(std::memory_order_relaxed) == 0 && mark.exchange(1, std::memory_order_relaxed) == 0) out.push_back(x);
          }
        }
      });
      level.clear();
      for (std::vector<uint32_t>& found : next) {
        level.insert(level.end(), found.begin(), found.end());
        found.clear();
      }
    }
  }

  // Links every usable node that the entry cannot reach (insertions in parallel can both prune
  // a node's last in-links; a group of nodes may link only among themselves) from the best node
  // a search for it finds that has a free slot; when none has, a found node gives up a link to a
  // node that has another in-link. A replaced link may still cut off its target (its other in-links may come
  // from nodes the entry cannot reach), so passes repeat until none is left out (or the limit).
  void repair(size_t entry) {
    std::vector<uint8_t> reached(n, 0);
    std::vector<uint32_t> stack;
    std::vector<uint32_t> left_out;
    std::vector<std::vector<uint32_t>> near;  // per left-out node: what a search for it found
    for (size_t pass = 0; pass < kRepairPasses; ++pass) {
      std::fill(reached.begin(), reached.end(), 0);
      mark_all_reachable(entry, reached, stack);
      left_out.clear();
      for (size_t u = 0; u < n; ++u) {
        if (usable[u] && !reached[u]) left_out.push_back(static_cast<uint32_t>(u));
      }
      if (left_out.empty()) return;
      // The searches read the graph as it is (every node they find is reachable) and run in
      // parallel; the links are then placed one node at a time, in node order.
      near.assign(left_out.size(), {});
      tbb::parallel_for(tbb::blocked_range<size_t>(0, left_out.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        Scratch& s = scratch.local();
        for (size_t i = r.begin(); i < r.end(); ++i) {
          search_near(left_out[i], entry, s);
          for (const Scored& f : s.found) near[i].push_back(f.node);
        }
      });
      bool replaced = false;
      for (size_t i = 0; i < left_out.size(); ++i) {
        const uint32_t u = left_out[i];
        if (reached[u]) continue;
        const std::vector<uint32_t>& found = near[i];
        bool linked = false;
        for (uint32_t f : found) {
          if (f != u && graph.link_counts[f] < width) {
            slots(f)[graph.link_counts[f]++] = u;
            scores_known[f] = choice_known[f] = 0;
            linked = true;
            break;
          }
        }
        for (size_t f = 0; f < found.size() && !linked; ++f) {
          uint32_t* list = slots(found[f]);
          for (size_t k = width; k-- > 0 && !linked;) {
            if (memo->in_links[list[k]] < 2) continue;
            --memo->in_links[list[k]];
            list[k] = static_cast<uint32_t>(u);
            scores_known[found[f]] = choice_known[found[f]] = 0;
            linked = replaced = true;
          }
        }
        if (!linked) continue;
        ++memo->in_links[u];
        mark_reachable(u, reached, stack);
      }
      if (!replaced) return;
    }
  }

  // The first nodes are inserted one at a time, each searching from the first usable node, so
  // that a small graph grown by extends is the graph one build over all its nodes gives; later
  // nodes search from the entry, in parallel. (Starting each search near its own node instead
  // shortens it but loses the long links a walk from the centre leaves behind: search recall
  // falls.)
  void run(size_t first) {
    const size_t seed = first_usable();
    if (!usable[seed]) {
      graph.entry = seed;
      return;  // no node can be linked
    }
    const size_t sequential_end = std::max(first, std::min(n, kSequentialNodes));
    for (size_t node = first; node < sequential_end; ++node) insert(node, seed, scratch.local());
    const size_t entry = central_hub(seed);
    if (sequential_end < n) {
      // The workers take the nodes one at a time, in input order, from one counter, so that an
      // insertion meets only the few in flight beside it. (Split ranges had each thread insert a
      // part of the input far from the others' at once: a node was linked in a graph that
      // lacked most of the nodes before it, and nodes meeting their exact copies in flight
      // missed each other. On 100k clustered vectors stored four times each, builds on four
      // threads left 0.1-0.8% of the nodes not the top hit of their own vector, the same build
      // on one 0.08%.)
      std::atomic<size_t> next{sequential_end};
      const size_t workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, workers, 1),
          [&](const tbb::blocked_range<size_t>&) {
            Scratch& s = scratch.local();
            for (size_t node = next.fetch_add(1, std::memory_order_relaxed); node < n;
                 node = next.fetch_add(1, std::memory_order_relaxed)) {
              insert(node, entry, s);
            }
          },
          tbb::simple_partitioner());
    }
    keep_in_nearest_lists(first);
    place_outposts(first);
    repair(entry);
    graph.entry = entry;
  }
};

}  // namespace

void insert_nodes(HnswIndex& graph, size_t first) {
  if (first >= graph.size()) return;
  Inserter inserter(graph, first);
  inserter.run(first);
  inserter.keep_memo();
}

}  // namespace nyvalo::index::dense

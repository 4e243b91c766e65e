// What an insertion run knew about a graph's lists when it ended, kept with the graph so that
// the next extend starts from it instead of working it out again over every node (see
// graph_insert.h). Each value equals the one a fresh run would derive from the links, so an
// extend that takes it over links every node as one that starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nyvalo::index::dense {

// Per node of a graph of `nodes` nodes and `width` slots: how many lists hold it, whether its
// vector is all finite numbers, (while scores_known is 1) the similarity of each member of its
// list to it, slot by slot, and (while choice_known is 1: the list is as the diversity rule last
// chose it, without exact copies) how many members lead the list as pinned and, slot by slot
// past them, the similarity key of the member's closest member ahead of it in the choice and
// that member's slot. Written
// only by the insertion run that ends with the graph at that size.
struct InsertMemo {
  size_t nodes = 0;
  size_t width = 0;
  std::vector<uint32_t> in_links;
  std::vector<uint8_t> usable;
  std::vector<float> link_scores;
  std::vector<uint8_t> scores_known;
  std::vector<uint32_t> closest_keys;
  std::vector<uint8_t> closest_slots;
  std::vector<uint8_t> pinned_counts;
  std::vector<uint8_t> choice_known;
};

// The memo a graph holds (none until an insertion run leaves one). A copy of the graph starts
// without one (a copy's extend recounts, as copying the memo would cost about as much); a move
// carries it.
class KeptInsertMemo {
 public:
  KeptInsertMemo() = default;
  KeptInsertMemo(const KeptInsertMemo&) {}
  KeptInsertMemo& operator=(const KeptInsertMemo&) {
    memo_.reset();
    return *this;
  }
  KeptInsertMemo(KeptInsertMemo&&) noexcept = default;
  KeptInsertMemo& operator=(KeptInsertMemo&&) noexcept = default;

  // The memo of a graph of `nodes` nodes and `width` slots, taken out (the holder is left
  // without); null when none is kept for exactly that graph.
  std::unique_ptr<InsertMemo> take(size_t nodes, size_t width) {
    std::unique_ptr<InsertMemo> out = std::move(memo_);
    if (out != nullptr && (out->nodes != nodes || out->width != width)) out.reset();
    return out;
  }
  void keep(std::unique_ptr<InsertMemo> memo) { memo_ = std::move(memo); }
  void clear() { memo_.reset(); }

 private:
  std::unique_ptr<InsertMemo> memo_;
};

}  // namespace nyvalo::index::dense

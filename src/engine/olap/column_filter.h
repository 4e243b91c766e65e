// A compiled WHERE predicate run over dictionary-encoded columns. Every leaf (a comparison, IN,
// BETWEEN or LIKE on one field) is decided once per dictionary value: comparisons, IN and
// BETWEEN over the column's typed readings in one loop where value and literals read, by the
// row predicate's own leaf otherwise (LIKE always), so a row passes exactly when the row
// predicate passes it; per row a leaf is one table lookup, and AND / OR combine masks over a run
// of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/expr/metadata_filter.h"
#include "index/table_columns.h"

namespace nyvalo::engine::olap {

class ColumnFilter {
 public:
  // None when a node reads more than one field (a function comparison). `slot_columns` holds the
  // column of each field slot the predicate was compiled with.
  static std::optional<ColumnFilter> compile(const metadata_filter::CompiledPredicate& predicate,
                                             std::span<const index::TextColumn* const> slot_columns,
                                             size_t slot_count, int64_t now_ms);

  // Clears mask[i] for each row begin + i (i < count) that fails; count is at most kRun.
  void apply(size_t begin, size_t count, uint8_t* mask) const;

  static constexpr size_t kRun = 4096;

 private:
  struct Node {
    enum class Kind : uint8_t { Leaf, And, Or };
    Kind kind = Kind::Leaf;
    const uint32_t* codes = nullptr;  // Leaf: the column's codes by slot
    std::vector<uint8_t> pass;        // Leaf: by code, whether the leaf holds
    std::vector<Node> members;
  };

  static std::optional<Node> compile_node(const metadata_filter::CompiledPredicate& predicate,
                                          std::span<const index::TextColumn* const> slot_columns,
                                          std::vector<std::optional<std::string_view>>& fields, int64_t now_ms);
  static void apply_node(const Node& node, size_t begin, size_t count, uint8_t* mask);

  Node root_;
};

}  // namespace nyvalo::engine::olap

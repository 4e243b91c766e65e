// SELECT DISTINCT over one part of a table's columns: of the rows that pass (live, the WHERE's
// column filter, the JOIN's per-code test), the row that comes first of each key tuple (the codes
// of the key columns) in the statement's order, so that the rows the statement keeps are among
// them. The order is the row id's, or (ORDER BY) a rank per code of the ordering column, then the
// id; ranks must come from a strict weak order of the values for the first row of a tuple to be
// the first of its key among all parts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/expr/table_source.h"
#include "engine/olap/column_filter.h"
#include "engine/olap/derived_key.h"
#include "engine/olap/join_filter.h"
#include "index/table_columns.h"

namespace nyvalo::engine::olap {

// One column of the key tuple: its codes, or with a derived key the codes of a function of the
// column's value (worked out once per code, the first time a row shows it).
struct DistinctKey {
  const index::TextColumn* column = nullptr;
  DerivedKey* derived = nullptr;

  uint32_t code(uint32_t slot) const {
    return derived == nullptr ? column->rows[slot] : key_code(*derived, column->rows[slot]);
  }
  // The codes run from 0 to below this.
  uint64_t range() const { return derived == nullptr ? column->size() + 1 : derived->range(); }
};

// What one part's rows are read with. Borrowed: everything lives while the call runs.
struct DistinctPart {
  const ColumnScan* scan = nullptr;
  std::vector<DistinctKey> keys;                       // the columns whose codes form the key tuple
  const ColumnFilter* filter = nullptr;                // WHERE
  const JoinPart* join = nullptr;                      // JOIN, the part tested whole
  const uint32_t* order_codes = nullptr;               // ORDER BY: the column's codes by slot and
  const std::vector<uint32_t>* order_ranks = nullptr;  // the rank of each code
  // Without ORDER BY, in a part whose ids ascend with the slot: once this many tuples are found
  // (0: never) the rows after them are not read. The caller sets it only where distinct tuples are
  // distinct key texts, so the part's first `stop_after` keys are among them.
  uint64_t stop_after = 0;
};

// Whether the row at slot a comes before the one at slot b: by order rank, then by id.
bool comes_before(const DistinctPart& part, uint32_t a, uint32_t b);

// The slots of the part's first rows of each key tuple (of the first `stop_after` tuples, when
// set and the rows are in id order), in no set order; none when the key tuples overflow 64 bits.
// Derived keys are worked out as rows show their codes; where counting them by their columns'
// codes would number the tuples too widely to index them directly, all but the widest are worked
// out first.
std::optional<std::vector<uint32_t>> first_rows_by_key(const DistinctPart& part);

// The slots of every row of the part that passes, ascending.
std::vector<uint32_t> passing_rows(const DistinctPart& part);

}  // namespace nyvalo::engine::olap

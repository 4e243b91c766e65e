// The JOIN of one statement, made once before its rows are read: the joined table's keys
// (join_keys.h) and the FROM table's left column. Every scan of the statement asks it: a scan
// reading columns asks per part (parts), a scan reading rows or documents asks per value (keeps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/expr/table_source.h"
#include "engine/olap/join_keys.h"
#include "index/table_columns.h"
#include "sql/ast.h"

namespace nyvalo::engine::olap {

// One part's side of a JOIN, made by JoinFilter::parts and owned by the scan of that part: per
// code of the part's left column, whether its value is a key.
class JoinPart {
 public:
  // A part tested whole: clears mask[i] for the rows [begin, begin + count) whose value is not a
  // key.
  void apply(size_t begin, size_t count, uint8_t* mask) const {
    for (size_t i = 0; i < count; ++i) mask[i] &= pass_[codes_[begin + i]];
  }

  // A part tested as its rows come (a scan that stops early): whether the row at `slot` passes,
  // each code tested the first time a row holds it.
  bool keeps(size_t slot) {
    const uint32_t code = codes_[slot];
    uint8_t& known = pass_[code];
    if (known == kUntested) known = code != 0 && keys_->contains(column_->value(code)) ? 1 : kNotKey;
    return known == 1;
  }

 private:
  friend class JoinFilter;
  static constexpr uint8_t kUntested = 0;
  static constexpr uint8_t kNotKey = 2;

  const JoinKeys* keys_ = nullptr;
  const index::TextColumn* column_ = nullptr;
  const uint32_t* codes_ = nullptr;
  std::vector<uint8_t> pass_;  // tested whole: 1 a key, 0 not; else 0 untested, 1 a key, 2 not
};

// A statement's JOIN ... ON, owned by the statement while its scans run.
class JoinFilter {
 public:
  // The JOIN with the joined table's keys read through `source` (read_join_keys).
  static Result<JoinFilter> make(const OlapSource& source, const sql::JoinClause& join);

  // The FROM table's column whose value must be a key.
  const std::string& left_column() const { return left_column_; }
  // No key: no row passes.
  bool empty() const { return keys_.empty(); }
  // Whether a row with this left-column value passes (a row without the field does not).
  bool keeps(std::optional<std::string_view> left) const { return left && keys_.contains(*left); }

  // Each part's test of its left column (each part's column at `left_slot`). The parts whose
  // `whole` is non-zero (all when `whole` is empty) are tested whole here, in one call on the
  // pool over fixed ranges of every dictionary; the others are tested as their rows come.
  std::vector<JoinPart> parts(std::span<const ColumnScan> scans, size_t left_slot,
                              std::span<const uint8_t> whole = {}) const;

 private:
  JoinKeys keys_;
  std::string left_column_;
};

}  // namespace nyvalo::engine::olap

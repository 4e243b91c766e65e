// The keys of a JOIN: the distinct values of the joined table's column, gathered once per
// statement. JOIN ... ON is a semi-join on metadata: a row of the FROM table is kept (once) when
// its left-column value is one of the keys, byte for byte; a row without the field is dropped.
// The statement's scans ask the keys through its JoinFilter (join_filter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/expr/table_source.h"
#include "index/table_columns.h"

namespace nyvalo::engine::olap {

// A set of texts: their bytes end to end and an open-addressing table of their numbers, hashed
// under keys drawn when the set is made. Owned by the statement that reads it.
class JoinKeys {
 public:
  JoinKeys();

  // Adds the value when it is new.
  void add(std::string_view value);
  bool contains(std::string_view value) const;
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

 private:
  std::string_view value(uint32_t number) const {
    const uint64_t begin = number == 1 ? 0 : ends_[number - 2];
    return std::string_view(bytes_).substr(begin, ends_[number - 1] - begin);
  }
  size_t slot_of(std::string_view value) const;

  std::string bytes_;
  std::vector<uint64_t> ends_;    // value n (from 1) ends at ends_[n - 1]
  std::vector<uint32_t> table_;   // by hash: value number, 0 empty
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

// The keys of `column` among the live rows of `table`, read as columns where the source can,
// else row by row. A table the source does not hold has no keys.
Result<JoinKeys> read_join_keys(const OlapSource& source, std::string_view table, const std::string& column);

}  // namespace nyvalo::engine::olap

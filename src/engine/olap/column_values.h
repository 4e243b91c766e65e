// Typed readings of a dictionary-encoded column: for each distinct value, its number, its value
// under a declared type (int, float, bool, day or millisecond) or the number it adds to SUM, AVG,
// MIN and MAX, worked out once by the row path's own functions and kept by the column (extended
// as the column gains values). Filters and aggregates read these arrays instead of texts.
#pragma once

#include <optional>

#include "core/schema.h"
#include "engine/expr/functions.h"
#include "engine/expr/metadata_filter.h"
#include "index/table_columns.h"

namespace nyvalo::engine::olap {

using Reading = index::TextColumn::Reading;

// Per code, the value read as a number (scalar::read_number, NaN kept) in `reals`: what the
// filter compares undeclared values by and what SUM, AVG, MIN and MAX add of a plain field.
const Reading& number_reading(const index::TextColumn& column);

// Per code, the value's metadata_filter::typed_key under `type`: `reals` for FLOAT, `integers`
// otherwise (bool 0/1, days, milliseconds).
const Reading& typed_reading(const index::TextColumn& column, core::ColumnType type);

// Per code, the number a plain field of that declaration adds to SUM, AVG, MIN and MAX (as
// field_number), in `reals`.
const Reading& aggregate_reading(const index::TextColumn& column, const scalar::CompiledExpr& field);

// The value of code c > 0 read ahead for a predicate leaf, from the readings above: its number
// (none without a number reading: for a leaf none of whose literals is a number other than NaN,
// where it is never read) and its typed value (none without a declared type).
metadata_filter::ReadValue read_value(const index::TextColumn& column, uint32_t code,
                                      const Reading* number, const Reading* typed);

}  // namespace nyvalo::engine::olap

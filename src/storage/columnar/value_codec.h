// Parsers and formatters of typed metadata values: the strings of documents become native values
// of the typed segment columns on the way in and are printed back to strings on the way out.
// Booleans, numbers, dates and timestamps are read by the parsers of core/typed_compare.h, so a
// value reads alike in a segment column, in a comparison and in a SQL date function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "core/typed_compare.h"

namespace nyvalo::storage::columnar::metadata_codec {

// Trimmed, ASCII case-insensitive true/t/yes/y/1 and false/f/no/n/0; anything else is none.
std::optional<bool> parse_bool(std::string_view s);

// core::parse_date_days (a date that exists in the calendar) as the 32-bit day number of a date
// column; none outside 32 bits.
std::optional<int32_t> parse_date_days(std::string_view s);

// core::parse_timestamp_millis: milliseconds since 1970-01-01T00:00:00 of a timestamp column.
using core::parse_timestamp_millis;

// Trimmed signed 64-bit decimal integer ("+7", "-3"); none for anything else.
std::optional<int64_t> parse_int(std::string_view s);

// Trimmed decimal 64-bit float or inf/infinity/nan in any case; out of range becomes infinite.
std::optional<double> parse_float(std::string_view s);

// The same grammar read as the 32-bit float nearest to the decimal.
std::optional<float> parse_float32(std::string_view s);

// Numbers of a vector value, appended to `out`: a JSON array of numbers when the whole value is
// one, else the pieces between commas that read as floats (others skipped).
void parse_vector_value(std::string_view s, std::vector<float>& out);

// Text of a stored float value: the shortest decimal that reads back to the same value, with an
// exponent only below 1e-5 or from 1e16 in magnitude (2.5, 1000000, 1e23); "NaN", "inf", "-inf",
// "-0".
std::string format_float(double v);

// Text of a stored date ("2024-01-15") and timestamp ("2024-01-15T08:30:00", ".mmm" added when
// the milliseconds are not 0). A value whose year has no four-character form (only files written
// by hand or before values were checked hold one) shows its day number or milliseconds instead.
std::string format_date_days(int32_t days);
std::string format_timestamp_millis(int64_t millis);

// The one text of a value of a declared column: parsed as the segment columns parse it and printed
// as reads print the stored value, so memory, segments and every read show the same text (text,
// json and uuid values are kept as written). None when the value does not read as the type, reads
// to a date or time whose text would not read back, or is a vector without a number (the column
// stores it as it stores an absent value).
std::optional<std::string> canonical_value(core::ColumnType type, std::string_view value);

// Whether canonical_value gives the value a text, without making it.
bool has_canonical_value(core::ColumnType type, std::string_view value);

// Compact JSON array text of a stored vector value, each element in its shortest f32 form.
void append_vector_value(std::string& out, std::span<const float> values);

}  // namespace nyvalo::storage::columnar::metadata_codec

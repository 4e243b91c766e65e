// Typed comparison of metadata value strings: the one place where two values of a declared
// column compare as numbers, booleans, dates or points in time instead of as text. Pure
// functions; a value that does not parse is an absent result, never an error.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema.h"

namespace nyvalo::core {

// Compares a with b under the column type. Int, Float, Bool and Date give none when either side
// does not parse (and Float when either side is NaN); Timestamp falls back to the byte order of
// the untrimmed strings when either side does not parse; Text, Json, Uuid and Vector compare by
// bytes. Note that the Timestamp fallback is not a consistent order: never hand typed_cmp to
// std::sort as a comparator; sort with typed_sort_order instead.
std::optional<std::strong_ordering> typed_cmp(ColumnType type, std::string_view a,
                                              std::string_view b);

// Trimmed, ASCII case-insensitive: true/t/yes/y/1 and false/f/no/n/0.
std::optional<bool> parse_bool(std::string_view s);

// The one reader of date and timestamp texts, for every layer (typed comparison, the segment
// columns, the canonical text of declared values, the date functions of SQL).
//
// "YYYY-MM-DD" or "YYYY/MM/DD" (one separator kind), trimmed; anything after the tenth byte is
// ignored; the date must exist in the proleptic Gregorian calendar (2023-02-29 and 2023-02-31 do
// not read, 2024-02-29 does). Days since 1970-01-01.
std::optional<int64_t> parse_date_days(std::string_view s);

// Year, month and day of a text written as a date (the form parse_date_days reads: trimmed, four
// bytes of year, one separator kind, two bytes each of month and day), whatever their values.
struct DateFields {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
};
std::optional<DateFields> read_date_fields(std::string_view s);

// Whether the fields name a day of the proleptic Gregorian calendar.
bool is_calendar_date(const DateFields& date);

// Whether the text is written as a date (or begins a timestamp with one) that the calendar does
// not hold ("2023-02-29", "2023-13-01", "2023-04-31T10:00"): a value to refuse rather than read
// as no date.
bool names_impossible_date(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their
// usual ranges and roll over.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// "DATE", "DATE[T ]HH:MM[:SS[.fff]]" with any number of trailing "Z", the date read as
// parse_date_days reads it, hour 0..23, minute 0..59, second 0..60: milliseconds since
// 1970-01-01T00:00:00, the text taken as written (no time-zone offset is ever applied).
std::optional<int64_t> parse_timestamp_millis(std::string_view s);

// Trimmed signed 64-bit decimal integer: optional single sign, one or more digits.
std::optional<int64_t> parse_int_value(std::string_view s);

// Trimmed decimal 64-bit float, or inf / infinity / nan in any letter case, optionally signed.
std::optional<double> parse_float_value(std::string_view s);

// Stable ascending or descending order of the values under the column type, as positions into
// `values`. Keys are computed once per value. Values that parse under the type are ordered by
// their typed value; values that do not parse (and NaN floats) follow all of them in both
// directions, ordered among themselves by bytes in the requested direction. Text-like types
// order by bytes. Equal keys keep their input order.
std::vector<size_t> typed_sort_order(ColumnType type, std::span<const std::string_view> values,
                                     bool descending);

}  // namespace nyvalo::core

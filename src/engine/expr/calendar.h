// Calendar arithmetic of the date functions on 64-bit day numbers (proleptic Gregorian, UTC,
// eras of 146 097 days), valid over the whole range of 64-bit milliseconds, and the read-back of
// declared date and timestamp values: typed segments hold a date as its day number and a
// timestamp as its milliseconds, so a plain signed decimal integer in such a column is read as
// that day or those milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/schema.h"

namespace nyvalo::engine::scalar {

// The calendar fields of one point in time.
struct CalendarFields {
  int64_t year = 1970;
  int64_t month = 1;   // 1..12
  int64_t day = 1;     // 1..31
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t millisecond = 0;
};

CalendarFields calendar_fields(int64_t millis);

// The year zero-padded to four characters, a minus sign counted among them ("0042", "-042");
// longer years in full.
void append_year(std::string& out, int64_t year);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" cut after `fields` of year, month, day, hour, minute,
// second (1..6), the rest of a date filled with "-01" / "T00:00:00" as date_trunc prints it.
std::string truncated_text(const CalendarFields& f, int fields);

// Year, month and day of a day number since 1970-01-01 (|days| below 2^60).
void civil_from_days(int64_t days, int64_t& year, int64_t& month, int64_t& day);

// A declared date value as a day number: a plain signed decimal integer as itself, else a date
// text. A declared timestamp value as milliseconds: a plain integer as itself, else a timestamp.
std::optional<int64_t> read_date_days(std::string_view value);
std::optional<int64_t> read_timestamp_millis(std::string_view value);

// The text a read-back date or timestamp shows to the functions: "YYYY-MM-DD" and
// "YYYY-MM-DDTHH:MM:SS" (".mmm" when the milliseconds are not 0); none when the year does not
// fit the four characters that date texts allow (-999..9999).
std::optional<std::string> date_text(int64_t days);
std::optional<std::string> timestamp_text(int64_t millis);

}  // namespace nyvalo::engine::scalar

// Calendar fields of day numbers and milliseconds since 1970-01-01 (proleptic Gregorian, UTC,
// eras of 146 097 days, valid over the whole range of 64-bit milliseconds) and the one text of a
// declared date or timestamp value: what ingest stores, reads show and the date functions print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nyvalo::core {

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

// Days of the month (1..12) in the proleptic Gregorian year: 29 for February of a leap year.
int64_t days_in_month(int64_t year, int64_t month);

// Year, month and day of a day number since 1970-01-01 (|days| below 2^60).
void civil_from_days(int64_t days, int64_t& year, int64_t& month, int64_t& day);

// The year zero-padded to four characters, a minus sign counted among them ("0042", "-042");
// longer years in full.
void append_year(std::string& out, int64_t year);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" cut after `fields` of year, month, day, hour, minute,
// second (1..6), the rest of a date filled with "-01" / "T00:00:00" as date_trunc prints it.
std::string truncated_text(const CalendarFields& f, int fields);

// "YYYY-MM-DD" of a day number and "YYYY-MM-DDTHH:MM:SS" (".mmm" when the milliseconds are not 0)
// of milliseconds; none when the year does not fit the four characters that date texts allow
// (-999..9999), so every text given reads back to the same value.
std::optional<std::string> date_text(int64_t days);
std::optional<std::string> timestamp_text(int64_t millis);

}  // namespace nyvalo::core

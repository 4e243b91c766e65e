/*
 * Converts milliseconds and day numbers since 1970-01-01 into Gregorian calendar fields and
 * fixed-width date and timestamp texts. calendar_fields splits milliseconds into a floored day
 * number and a non-negative time of day. civil_from_days turns the day number into year, month and
 * day. The text functions then pad each field with append_padded, and date_text and timestamp_text
 * return none when the year falls outside -999..9999.
 */
#include "core/civil_time.h"

#include <charconv>

namespace nyvalo::core {

namespace {

constexpr int64_t kMillisPerDay = 86'400'000;

// Rounds the quotient toward negative infinity: floor_div(-1, 86400000) is -1 where plain division
// gives 0, so instants before 1970 land on the earlier day.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Puts zeros between the sign and the digits until they reach `width`: -42 at width 4 gives "-042"
// and 7 at width 2 gives "07", while wider values are written whole.
void append_padded(std::string& out, int64_t value, size_t width) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const auto count = static_cast<size_t>(end - buf);
  const bool negative = value < 0;
  if (negative) out.push_back('-');
  if (width > count) out.append(width - count, '0');
  out.append(buf + (negative ? 1 : 0), end);
}

bool year_fits(int64_t year) { return year >= -999 && year <= 9999; }

}  // namespace

// Expects month 1..12, which indexes the table directly. Only February depends on the leap rule:
// 1900 has 28 days and 2000 has 29.
int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

void append_year(std::string& out, int64_t year) { append_padded(out, year, 4); }

// Fields past `fields` take their smallest value, so 2024-05-17T13:45:09 with fields 2 gives
// "2024-05-01T00:00:00".
std::string truncated_text(const CalendarFields& f, int fields) {
  std::string out;
  append_year(out, f.year);
  out.push_back('-');
  append_padded(out, fields >= 2 ? f.month : 1, 2);
  out.push_back('-');
  append_padded(out, fields >= 3 ? f.day : 1, 2);
  out.push_back('T');
  append_padded(out, fields >= 4 ? f.hour : 0, 2);
  out.push_back(':');
  append_padded(out, fields >= 5 ? f.minute : 0, 2);
  out.push_back(':');
  append_padded(out, fields >= 6 ? f.second : 0, 2);
  return out;
}

void civil_from_days(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  // |days| stays below 2^47 for any 64-bit millisecond value, so nothing here overflows.
  const int64_t z = days + 719468;
  // Traced for days 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10. That gives day
  // 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                   // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the next calendar
  // year, hence the extra year for month <= 2.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

CalendarFields calendar_fields(int64_t millis) {
  CalendarFields f;
  // For -1 ms the day is -1 and of_day is 86 399 999, which gives 1969-12-31T23:59:59.999.
  const int64_t days = floor_div(millis, kMillisPerDay);
  int64_t of_day = millis % kMillisPerDay;  // made [0, 86 399 999]; days * 86 400 000 can overflow
  if (of_day < 0) of_day += kMillisPerDay;
  civil_from_days(days, f.year, f.month, f.day);
  f.hour = of_day / 3'600'000;
  f.minute = (of_day % 3'600'000) / 60'000;
  f.second = (of_day % 60'000) / 1000;
  f.millisecond = of_day % 1000;
  return f;
}

std::optional<std::string> date_text(int64_t days) {
  int64_t year = 0, month = 0, day = 0;
  // The day guard keeps the arithmetic far inside its range, and any day count beyond it lies
  // millions of years outside -999..9999 anyway.
  if (days < -1'000'000'000 || days > 1'000'000'000) return std::nullopt;
  civil_from_days(days, year, month, day);
  if (!year_fits(year)) return std::nullopt;
  std::string out;
  append_year(out, year);
  out.push_back('-');
  append_padded(out, month, 2);
  out.push_back('-');
  append_padded(out, day, 2);
  return out;
}

std::optional<std::string> timestamp_text(int64_t millis) {
  const CalendarFields f = calendar_fields(millis);
  if (!year_fits(f.year)) return std::nullopt;
  std::string out = truncated_text(f, 6);
  // Whole seconds print no fraction: 1500 ms gives "1970-01-01T00:00:01.500" and 1000 ms gives
  // "1970-01-01T00:00:01".
  if (f.millisecond != 0) {
    out.push_back('.');
    append_padded(out, f.millisecond, 3);
  }
  return out;
}

}  // namespace nyvalo::core

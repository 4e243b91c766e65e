// The calendar of the date functions (core/civil_time.h) and their reading of declared date and
// timestamp values: besides date texts, a plain signed decimal integer in such a column is read as
// a day number or as milliseconds (the form older tables showed for values read from segments).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/civil_time.h"
#include "core/schema.h"

namespace nyvalo::engine::scalar {

using core::append_year;
using core::calendar_fields;
using core::CalendarFields;
using core::civil_from_days;
using core::date_text;
using core::timestamp_text;
using core::truncated_text;

// A declared date value as a day number: a plain signed decimal integer as itself, else a date
// text. A declared timestamp value as milliseconds: a plain integer as itself, else a timestamp.
std::optional<int64_t> read_date_days(std::string_view value);
std::optional<int64_t> read_timestamp_millis(std::string_view value);

}  // namespace nyvalo::engine::scalar

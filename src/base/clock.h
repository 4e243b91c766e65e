// The wall clock as the system's records store it: whole Unix seconds or milliseconds, 0 when the
// clock reads before 1970.
#pragma once

#include <cstdint>

namespace nyvalo::base {

uint64_t unix_seconds_now();
int64_t unix_millis_now();

}  // namespace nyvalo::base

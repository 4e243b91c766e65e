/*
 * Reads the system clock and truncates the time since the epoch to whole seconds or milliseconds,
 * clamping a negative count (a clock before 1970) to 0.
 */
#include "base/clock.h"

#include <chrono>

namespace nyvalo::base {

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : millis;
}

}  // namespace nyvalo::base

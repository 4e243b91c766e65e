// Fault points of the table's write path, always compiled in. NYVALO_TEST_CRASH_AT=<step>[:<n>]
// makes the process kill itself (SIGKILL) at the n-th (default first) time it passes the named
// step, so a test can stop a writer between any two of its effects on disk. Unset, each point
// costs one branch. NYVALO_TEST_FAIL_AT=<step> makes the named failure point answer an error
// instead, every time it is passed, so a test can see what a failing step leaves behind.
#pragma once

#include <string_view>

#include "base/result.h"

namespace nyvalo::storage {

// True exactly once: at the n-th pass of `step` when the variable names it. Callers that need to
// do something half before dying (a torn log line) test this, act, then call crash_now().
bool crash_due(std::string_view step);

// Kills the process at once with SIGKILL: no destructors, no buffered output, no exit handlers.
[[noreturn]] void crash_now();

// crash_now() when crash_due(step).
inline void crash_point(std::string_view step) {
  if (crash_due(step)) crash_now();
}

// Err("injected failure at <step>") when NYVALO_TEST_FAIL_AT names the step (read at each call,
// so one test process can try several steps); success otherwise.
Status failure_point(std::string_view step);

}  // namespace nyvalo::storage

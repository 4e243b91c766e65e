/*
 * Reads the crash plan from NYVALO_TEST_CRASH_AT once, on the first call of crash_due, and counts
 * passes of the named step atomically, so concurrent writers share one count. failure_point
 * instead rereads NYVALO_TEST_FAIL_AT at each call.
 */
#include "storage/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/env_number.h"

namespace nyvalo::storage {
namespace {

// The step chosen by the environment, read once per process.
struct CrashPlan {
  std::string step;
  uint64_t nth = 1;
  std::atomic<uint64_t> passes{0};
};

CrashPlan* load_plan() {
  const char* raw = std::getenv("NYVALO_TEST_CRASH_AT");
  if (raw == nullptr || *raw == '\0') return nullptr;
  auto* plan = new CrashPlan;  // lives for the process
  std::string_view text(raw);
  // The last colon splits off the count, so "flush:3" means the third pass. A count that does not
  // parse, or is zero, leaves the colon in the step name and keeps nth at 1.
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto n = base::parse_decimal_u64(text.substr(colon + 1)); n && *n > 0) {
      plan->nth = *n;
      text = text.substr(0, colon);
    }
  }
  plan->step.assign(text);
  return plan;
}

}  // namespace

bool crash_due(std::string_view step) {
  static CrashPlan* const plan = load_plan();
  if (plan == nullptr) [[likely]] return false;
  if (step != plan->step) return false;
  // fetch_add returns the count before this pass, so with nth 3 the third caller sees 2 + 1 == 3.
  // Every later pass exceeds nth and answers false.
  return plan->passes.fetch_add(1) + 1 == plan->nth;
}

Status failure_point(std::string_view step) {
  const char* raw = std::getenv("NYVALO_TEST_FAIL_AT");
  if (raw == nullptr || step != raw) [[likely]] return {};
  return Err("injected failure at " + std::string(step));
}

void crash_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace nyvalo::storage

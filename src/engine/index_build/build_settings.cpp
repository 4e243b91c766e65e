#include "engine/index_build/build_settings.h"

#include <sched.h>
#include <unistd.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/env_number.h"
#include "base/utf8.h"

namespace nyvalo::engine::persist {

namespace {

// The variable's text when set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::utf8::is_valid(raw)) return std::nullopt;
  return std::string_view(raw);
}

// The thread limit set_thread_limit set; the largest size when none is set.
std::atomic<size_t> thread_limit{std::numeric_limits<size_t>::max()};

}  // namespace

std::optional<TurboQuantConfig> turboquant_config() {
  const auto codec = env_text("NYVALO_VECTOR_CODEC");
  if (!codec) return std::nullopt;
  TurboQuantConfig config;
  if (*codec == "turboquant_ip") {
    config.mode = TurboQuantMode::kInnerProduct;
  } else if (*codec == "turboquant_mse") {
    config.mode = TurboQuantMode::kMse;
  } else {
    return std::nullopt;
  }
  uint64_t bits = 3;
  if (const auto text = env_text("NYVALO_TURBOQUANT_BITS")) {
    const auto parsed = base::parse_decimal_u64(*text);
    if (parsed && *parsed <= 255) bits = *parsed;
  }
  config.bits = static_cast<uint8_t>(std::clamp<uint64_t>(bits, 2, 4));
  return config;
}

namespace {

std::optional<size_t> read_available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<size_t>(online);
  return std::nullopt;
}

}  // namespace

std::optional<size_t> available_processors() {
  // Read once per process: searches ask it on every call.
  static const std::optional<size_t> processors = read_available_processors();
  return processors;
}

size_t ingest_thread_count() {
  if (const auto text = env_text("NYVALO_INGEST_THREADS")) {
    const auto parsed = base::parse_decimal_u64(*text);
    if (parsed && *parsed != 0) return within_thread_limit(static_cast<size_t>(std::min<uint64_t>(*parsed, 32)));
  }
  return within_thread_limit(std::min<size_t>(available_processors().value_or(4), 32));
}

void set_thread_limit(size_t n) {
  // The pool's own limit, kept for the process. A new one is made before the old one goes: the
  // pool takes the smallest of the limits alive, so it never runs above either meanwhile.
  static std::mutex mutex;
  static std::unique_ptr<tbb::global_control> control;
  const std::scoped_lock lock(mutex);
  if (n == 0) {
    control.reset();
    thread_limit.store(std::numeric_limits<size_t>::max(), std::memory_order_release);
    return;
  }
  control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
  thread_limit.store(n, std::memory_order_release);
}

size_t within_thread_limit(size_t wanted) {
  return std::max<size_t>(1, std::min(wanted, thread_limit.load(std::memory_order_acquire)));
}

uint32_t default_segment_workers() {
  const std::optional<size_t> processors = available_processors();
  if (!processors) return 4;
  return static_cast<uint32_t>(std::clamp<size_t>(*processors, 1, 32));
}

size_t segment_worker_threads(uint32_t n) {
  const size_t processors = available_processors().value_or(4);
  return within_thread_limit(std::min<size_t>({static_cast<size_t>(n), 256, 4 * processors}));
}

}  // namespace nyvalo::engine::persist

// The cache sizes of an engine read from the environment: the NYVALO_CACHE_* variables, with the
// automatic index budget taken as a fraction of the machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nyvalo::storage::cache {

inline constexpr size_t kDefaultSegmentEntries = 32;
inline constexpr uint64_t kDefaultIndexBytes = 268435456;   // 256 MiB, also the automatic floor
inline constexpr uint64_t kDefaultAutoCapBytes = 8589934592; // 8 GiB
inline constexpr uint64_t kFallbackTotalMemory = 4294967296; // 4 GiB when meminfo says nothing
inline constexpr double kDefaultIndexFraction = 0.2;
inline constexpr const char* kProcMeminfo = "/proc/meminfo";

// The variable `name` as an unsigned decimal with an optional "+"; none when unset or invalid.
std::optional<size_t> env_usize(const char* name);

// True when the variable is "1" or "true" in any ASCII letter case.
bool env_flag_on(const char* name);

// Total memory from a meminfo text: the "MemTotal:" line's second field in KiB, times 1024
// (saturating); none when no line or field gives a number.
std::optional<uint64_t> parse_meminfo_total(std::string_view text);

// Total memory read from the meminfo file at `path`, 4 GiB when it says nothing readable.
uint64_t total_memory_bytes(const std::filesystem::path& meminfo);

// fraction × total in double precision, truncated to u64 (negative or NaN 0, too large 2^64-1).
uint64_t fraction_of(double fraction, uint64_t total);

// Capacity of the segment cache and byte budget of the index-file and segment BM25 caches.
struct CacheConfig {
  size_t segment_entries = kDefaultSegmentEntries;
  size_t index_bytes = kDefaultIndexBytes;

  // From the environment; the automatic budget reads total memory from `meminfo`.
  static CacheConfig from_env(const std::filesystem::path& meminfo = kProcMeminfo);
};

}  // namespace nyvalo::storage::cache

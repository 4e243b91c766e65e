/*
 * Reads the cache sizes from the NYVALO_CACHE_* environment variables and, in automatic mode,
 * derives the index budget from total memory parsed out of a meminfo text. Small parsers turn
 * variable values into sizes, flags and a fraction, and an unset or unparsable value falls back to
 * its default instead of failing. from_env applies an explicit byte budget first, takes the
 * automatic path only when its flag is on, and otherwise keeps the defaults.
 */
#include "storage/cache_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/env_number.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace nyvalo::storage::cache {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// A decimal floating-point number with an optional "+", nothing else around it.
std::optional<double> parse_float(std::string_view text) {
  // The leading "+" is stripped by hand because from_chars rejects it; a "-" right after it is
  // refused, so "+-1" does not parse as a negative number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any trailing character, a space included, makes the whole text invalid instead of being
  // ignored.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<size_t> env_usize(const char* name) {
  const std::optional<uint64_t> value = base::env_u64(name);
  // A value that fits u64 but not a narrower size_t counts as invalid rather than being truncated.
  if (!value || *value > std::numeric_limits<size_t>::max()) return std::nullopt;
  return static_cast<size_t>(*value);
}

bool env_flag_on(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  const std::string lower = base::utf8::to_lower_ascii(raw);
  return lower == "1" || lower == "true";
}

std::optional<uint64_t> parse_meminfo_total(std::string_view text) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The rest of the text is taken before any check, so continue moves on safely, and a last line
    // without a newline is still read.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // A CRLF line ending is tolerated.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("MemTotal:")) continue;
    // The second whitespace-separated field is the amount in KiB.
    size_t pos = 0;
    std::string_view fields[2];
    for (std::string_view& field : fields) {
      while (pos < line.size() && is_ascii_space(line[pos])) ++pos;
      const size_t start = pos;
      while (pos < line.size() && !is_ascii_space(line[pos])) ++pos;
      field = line.substr(start, pos - start);
    }
    // A line with a single field leaves fields[1] empty; that fails to parse and returns none
    // without looking at later lines.
    const std::optional<uint64_t> kib = base::parse_decimal_u64(fields[1]);
    if (!kib) return std::nullopt;
    // Multiplying by 1024 saturates: any KiB count above (2^64-1)/1024 gives 2^64-1.
    return *kib > kMaxU64 / 1024 ? kMaxU64 : *kib * 1024;
  }
  return std::nullopt;
}

uint64_t total_memory_bytes(const std::filesystem::path& meminfo) {
  const MaybeResult<std::string> text = base::read_text_if_exists(meminfo);
  // A missing file, a read error and invalid UTF-8 all give the 4 GiB fallback.
  if (!text || !*text || !base::utf8::is_valid(**text)) return kFallbackTotalMemory;
  return parse_meminfo_total(**text).value_or(kFallbackTotalMemory);
}

uint64_t fraction_of(double fraction, uint64_t total) {
  const double budget = fraction * static_cast<double>(total);
  // NaN arises from a NaN fraction or from an infinite fraction times a zero total; it and any
  // non-positive product give 0.
  if (std::isnan(budget) || budget <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (budget >= 18446744073709551616.0) return kMaxU64;
  return static_cast<uint64_t>(budget);
}

CacheConfig CacheConfig::from_env(const std::filesystem::path& meminfo) {
  CacheConfig config;
  // Zero entries is raised to one.
  config.segment_entries = std::max<size_t>(env_usize("NYVALO_CACHE_SEGMENT_ENTRIES").value_or(kDefaultSegmentEntries), 1);
  if (const std::optional<size_t> bytes = env_usize("NYVALO_CACHE_INDEX_BYTES")) {
    // An explicit byte budget wins over automatic mode, whatever NYVALO_CACHE_AUTO says.
    config.index_bytes = std::max<size_t>(*bytes, 1024);
    return config;
  }
  if (!env_flag_on("NYVALO_CACHE_AUTO")) return config;
  double fraction = kDefaultIndexFraction;
  // An unparsable fraction keeps the default 0.2.
  if (const char* raw = std::getenv("NYVALO_CACHE_INDEX_FRACTION")) fraction = parse_float(raw).value_or(fraction);
  const uint64_t cap = env_usize("NYVALO_CACHE_AUTO_CAP_BYTES").value_or(kDefaultAutoCapBytes);
  const uint64_t budget = fraction_of(fraction, total_memory_bytes(meminfo));
  // A cap below the floor would cross the clamp's bounds: the cap itself is the budget then.
  config.index_bytes = cap < kDefaultIndexBytes ? cap : std::clamp(budget, kDefaultIndexBytes, cap);
  return config;
}

}  // namespace nyvalo::storage::cache

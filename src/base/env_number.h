// Unsigned decimal text ("+"? digits) and the NYVALO_* number variables read with it: one grammar
// for every variable and every decimal id the system reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nyvalo::base {

// Parses an optional "+" followed by one or more ASCII digits, nothing else (no blanks, no sign
// "-"), as a value of at most 2^64-1. Anything else, or a larger value, is nullopt.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// The environment variable `name` read by parse_decimal_u64; nullopt when unset or not a number.
std::optional<uint64_t> env_u64(const char* name);

}  // namespace nyvalo::base

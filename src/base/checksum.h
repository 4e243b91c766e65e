// A fast 64-bit checksum of a byte range, stored in index files so that a damaged file is found
// before it is used. Not keyed and not for hash maps (see siphash.h): it only has to change when
// bytes change. The value is fixed by the algorithm below; files keep it, so it never changes.
#pragma once

#include <cstdint>
#include <span>

namespace nyvalo::base {

// Four 64-bit lanes over 32-byte stripes (multiply, rotate, multiply), the tail folded in by
// 8-, 4- and 1-byte steps, and a final avalanche; the length is part of the value.
uint64_t checksum64(std::span<const uint8_t> bytes);

}  // namespace nyvalo::base

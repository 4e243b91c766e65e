// A fast 64-bit checksum of a byte range, stored in index files so that a damaged file is found
// before it is used. Not keyed and not for hash maps (see siphash.h): it only has to change when
// bytes change. The value is fixed by the algorithm below; files keep it, so it never changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nyvalo::base {

// Four 64-bit lanes over 32-byte stripes (multiply, rotate, multiply), the tail folded in by
// 8-, 4- and 1-byte steps, and a final avalanche; the length is part of the value.
uint64_t checksum64(std::span<const uint8_t> bytes);

// checksum64 of bytes that arrive in parts (a file read block by block, each part summed while
// it is still in cache): add the parts in order, then value() is checksum64 of their
// concatenation, bit for bit.
class Checksum64Stream {
 public:
  Checksum64Stream();
  void add(std::span<const uint8_t> bytes);
  uint64_t value() const;

 private:
  std::array<uint64_t, 4> lanes_;
  uint64_t length_ = 0;
  std::array<uint8_t, 32> pending_{};  // the bytes of a stripe not yet complete
  size_t pending_size_ = 0;
};

}  // namespace nyvalo::base

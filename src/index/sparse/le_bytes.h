// Little-endian integer and float access for the binary index files: appending to an owned
// byte vector while encoding, and unaligned loads from a borrowed image while reading.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace nyvalo::index::sparse::le {

static_assert(std::endian::native == std::endian::little, "index files assume a little-endian host");

template <class T>
inline T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
inline void append(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

inline void append_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t at = out.size();
  out.resize(at + bytes.size());
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// True when [offset, offset + len) lies inside an image of `size` bytes (no overflow).
inline bool fits(uint64_t size, uint64_t offset, uint64_t len) {
  return offset <= size && len <= size - offset;
}

}  // namespace nyvalo::index::sparse::le

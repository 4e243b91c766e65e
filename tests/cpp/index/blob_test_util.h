// Little-endian byte builder for hand-written blob images in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace nyvalo::testing {

// Each value is appended as its in-memory bytes, so images are little-endian on little-endian
// hosts; every method returns *this so that calls chain.
struct ByteImage {
  std::vector<uint8_t> bytes;

  // For a four-character magic such as "NVM1" this writes eight bytes: the magic, the version,
  // then three zero bytes.
  ByteImage& header(std::string_view magic, uint8_t version = 1) {
    bytes.insert(bytes.end(), magic.begin(), magic.end());
    bytes.push_back(version);
    bytes.insert(bytes.end(), 3, 0);
    return *this;
  }
  template <class T>
  ByteImage& put(T value) {
    // Copying through memcpy writes a float's bytes without reinterpreting its storage as another
    // type.
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
    return *this;
  }
  ByteImage& u8(uint8_t v) { return put(v); }
  ByteImage& u32(uint32_t v) { return put(v); }
  ByteImage& i32(int32_t v) { return put(v); }
  ByteImage& u64(uint64_t v) { return put(v); }
  ByteImage& f32(float v) { return put(v); }
  ByteImage& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // A list header: relative offset and count.
  ByteImage& list(int32_t offset, uint32_t count) { return i32(offset).u32(count); }
};

}  // namespace nyvalo::testing

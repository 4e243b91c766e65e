#include "base/siphash.h"

#include <bit>
#include <cstring>
#include <random>

namespace nyvalo::base {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

uint64_t load_le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <int kCompressionRounds, int kFinalRounds>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const size_t whole = bytes.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(bytes.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < kCompressionRounds; ++r) s.round();
    s.v0 ^= m;
  }
  // Last block: the remaining bytes, little-endian, with the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(bytes.size() & 0xff) << 56;
  for (size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  s.v3 ^= last;
  for (int r = 0; r < kCompressionRounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < kFinalRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Per-thread random key pair; every new hasher takes the next k0.
struct ThreadKeys {
  uint64_t k0;
  uint64_t k1;

  ThreadKeys() {
    std::random_device device;
    k0 = (static_cast<uint64_t>(device()) << 32) | device();
    k1 = (static_cast<uint64_t>(device()) << 32) | device();
  }
};

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash<1, 3>(k0, k1, bytes);
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash<2, 4>(k0, k1, bytes);
}

KeyedStringHash::KeyedStringHash() {
  thread_local ThreadKeys keys;
  k0 = keys.k0++;
  k1 = keys.k1;
}

}  // namespace nyvalo::base

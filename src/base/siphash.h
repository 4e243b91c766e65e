// SipHash: the keyed hash of the system's hash maps (SipHash-1-3 under random keys), and the
// map hasher that draws its keys when it is built, so that a map's iteration order differs
// between runs and cannot be steered by its input.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nyvalo::base {

// The pieces of SipHash, shared by the one-message hash below and the several-messages one of
// simd/siphash_lanes.h. A word W is a uint64_t, or a vector of 64-bit lanes (one message each).
namespace sip {

// The state's starting words, each xored with a key word.
inline constexpr uint64_t kInit0 = 0x736f6d6570736575ull;
inline constexpr uint64_t kInit1 = 0x646f72616e646f6dull;
inline constexpr uint64_t kInit2 = 0x6c7967656e657261ull;
inline constexpr uint64_t kInit3 = 0x7465646279746573ull;

template <int R, class W>
[[gnu::always_inline]] inline W rotl(W w) {
  return (w << R) | (w >> (64 - R));
}

template <class W>
struct State {
  W v0, v1, v2, v3;

  [[gnu::always_inline]] void round() {
    v0 += v1;
    v1 = rotl<13>(v1);
    v1 ^= v0;
    v0 = rotl<32>(v0);
    v2 += v3;
    v3 = rotl<16>(v3);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl<21>(v3);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl<17>(v1);
    v1 ^= v2;
    v2 = rotl<32>(v2);
  }

  // One message word through kRounds compression rounds.
  template <int kRounds>
  [[gnu::always_inline]] void absorb(const W& m) {
    v3 ^= m;
    for (int r = 0; r < kRounds; ++r) round();
    v0 ^= m;
  }

  // The finalisation: kRounds rounds, then the hash.
  template <int kRounds>
  [[gnu::always_inline]] W finish() {
    v2 ^= 0xff;
    for (int r = 0; r < kRounds; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The message word of the 8 bytes at `bytes`, little-endian.
inline uint64_t word_at(const char* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The last message word of `length` bytes at `bytes`: the bytes past the whole words,
// little-endian, with the length's low byte on top.
inline uint64_t last_word(const char* bytes, size_t length) {
  const size_t whole = length & ~size_t{7};
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  for (size_t i = whole; i < length; ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  return last;
}

}  // namespace sip

// SipHash with one compression and three finalisation rounds over the bytes, key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes);

// The original SipHash-2-4, for checking against the published test vectors.
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view bytes);

// Transparent string hasher for unordered maps: SipHash-1-3 under keys drawn when the hasher is
// built (a per-thread random pair, advanced for every new hasher). Copies share the keys.
struct KeyedStringHash {
  using is_transparent = void;

  uint64_t k0;
  uint64_t k1;

  KeyedStringHash();
  KeyedStringHash(uint64_t key0, uint64_t key1) : k0(key0), k1(key1) {}

  size_t operator()(std::string_view s) const { return static_cast<size_t>(siphash13(k0, k1, s)); }
  size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }
};

// Hash map from string to V under a freshly keyed hasher; looks up by std::string_view too.
template <class V>
using StringMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;

}  // namespace nyvalo::base

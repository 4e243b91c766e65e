#include "simd/siphash_lanes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/siphash.h"

#define NYVALO_SIP_AVX2 __attribute__((target("avx2")))
#define NYVALO_SIP_AVX512 __attribute__((target("avx2,avx512f")))

// The lanes are vectors wider than the default target's; only the kernels built for them pass
// them on, inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nyvalo::simd {

namespace {

constexpr uint64_t kInit0 = 0x736f6d6570736575ull;
constexpr uint64_t kInit1 = 0x646f72616e646f6dull;
constexpr uint64_t kInit2 = 0x6c7967656e657261ull;
constexpr uint64_t kInit3 = 0x7465646279746573ull;

// The last block of a message of `length` bytes: its bytes past the whole words, little-endian,
// with the length's low byte on top (as base::siphash13 forms it).
uint64_t last_block(const char* message, size_t length) {
  const size_t whole = length & ~size_t{7};
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  for (size_t i = whole; i < length; ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(message[i])) << (8 * (i - whole));
  }
  return last;
}

uint64_t word_at(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void scalar_lanes(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                  uint64_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = base::siphash13(k0, k1, std::string_view(messages[i], length));
}

// Four and eight lanes of 64 bits as vectors of the compiler's (their operations compile to the
// instructions of the kernel that inlines them).
typedef uint64_t Lanes4 __attribute__((vector_size(32)));
typedef uint64_t Lanes8 __attribute__((vector_size(64)));

template <int R, class V>
[[gnu::always_inline]] inline V rotl(V v) {
  return (v << R) | (v >> (64 - R));
}

// The SipHash state of every lane.
template <class V>
struct State {
  V v0, v1, v2, v3;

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

  [[gnu::always_inline]] void absorb(const V& m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The messages, kWidth at a time (lanes past the last message repeat the first one of their
// group; their hashes are dropped).
template <class V>
[[gnu::always_inline]] inline void hash_groups(uint64_t k0, uint64_t k1, const char* const* messages, size_t count,
                                               size_t length, uint64_t* out) {
  constexpr size_t kWidth = sizeof(V) / sizeof(uint64_t);
  const size_t whole = length & ~size_t{7};
  for (size_t first = 0; first < count; first += kWidth) {
    const size_t here = std::min(kWidth, count - first);
    const char* lane[kWidth];
    for (size_t i = 0; i < kWidth; ++i) lane[i] = messages[first + (i < here ? i : 0)];
    State<V> s{V{} + (k0 ^ kInit0), V{} + (k1 ^ kInit1), V{} + (k0 ^ kInit2), V{} + (k1 ^ kInit3)};
    V m;
    for (size_t at = 0; at < whole; at += 8) {
      for (size_t i = 0; i < kWidth; ++i) m[i] = word_at(lane[i] + at);
      s.absorb(m);
    }
    for (size_t i = 0; i < kWidth; ++i) m[i] = last_block(lane[i], length);
    s.absorb(m);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    const V hash = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    for (size_t i = 0; i < here; ++i) out[first + i] = hash[i];
  }
}

NYVALO_SIP_AVX2 void avx2_lanes(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                                uint64_t* out) {
  hash_groups<Lanes4>(k0, k1, messages, count, length, out);
}

NYVALO_SIP_AVX512 void avx512_lanes(uint64_t k0, uint64_t k1, const char* const* messages, size_t count,
                                    size_t length, uint64_t* out) {
  hash_groups<Lanes8>(k0, k1, messages, count, length, out);
}

}  // namespace

std::vector<SiphashLanesFn> siphash13_kernels() {
  __builtin_cpu_init();
  std::vector<SiphashLanesFn> kernels = {scalar_lanes};
  if (__builtin_cpu_supports("avx2")) kernels.push_back(avx2_lanes);
  if (__builtin_cpu_supports("avx512f")) kernels.push_back(avx512_lanes);
  return kernels;
}

void siphash13_same_length(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                           uint64_t* out) {
  static const SiphashLanesFn lanes = siphash13_kernels().back();
  // A lone message gains nothing from the lanes.
  if (count == 1) {
    out[0] = base::siphash13(k0, k1, std::string_view(messages[0], length));
    return;
  }
  lanes(k0, k1, messages, count, length, out);
}

}  // namespace nyvalo::simd

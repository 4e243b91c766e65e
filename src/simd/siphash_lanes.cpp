#include "simd/siphash_lanes.h"

// The lanes are vectors wider than the default target's; only the kernels built for them pass
// them on, inlined (the SipHash state template of base/siphash.h included).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <string_view>

#include "base/siphash.h"
#include "simd/build_dot.h"
#include "simd/kernels_avx2.h"

#define NYVALO_SIP_AVX2 __attribute__((target("avx2")))
#define NYVALO_SIP_AVX512 __attribute__((target("avx2,avx512f")))

namespace nyvalo::simd {

namespace {

// Four and eight lanes of 64 bits as vectors of the compiler's (their operations compile to the
// instructions of the kernel that inlines them).
typedef uint64_t Lanes4 __attribute__((vector_size(32)));
typedef uint64_t Lanes8 __attribute__((vector_size(64)));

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
    base::sip::State<V> s{V{} + (k0 ^ base::sip::kInit0), V{} + (k1 ^ base::sip::kInit1),
                          V{} + (k0 ^ base::sip::kInit2), V{} + (k1 ^ base::sip::kInit3)};
    V m;
    for (size_t at = 0; at < whole; at += 8) {
      for (size_t i = 0; i < kWidth; ++i) m[i] = base::sip::word_at(lane[i] + at);
      s.template absorb<1>(m);
    }
    for (size_t i = 0; i < kWidth; ++i) m[i] = base::sip::last_word(lane[i], length);
    s.template absorb<1>(m);
    const V hash = s.template finish<3>();
    for (size_t i = 0; i < here; ++i) out[first + i] = hash[i];
  }
}

}  // namespace

namespace siphash_lanes {

void scalar(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length, uint64_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = base::siphash13(k0, k1, std::string_view(messages[i], length));
}

NYVALO_SIP_AVX2 void avx2(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                          uint64_t* out) {
  hash_groups<Lanes4>(k0, k1, messages, count, length, out);
}

NYVALO_SIP_AVX512 void avx512(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                              uint64_t* out) {
  hash_groups<Lanes8>(k0, k1, messages, count, length, out);
}

}  // namespace siphash_lanes

std::vector<SiphashLanesFn> siphash13_kernels() {
  std::vector<SiphashLanesFn> kernels = {siphash_lanes::scalar};
  if (kernels::avx2::supported()) kernels.push_back(siphash_lanes::avx2);
  if (kernels::avx2::supported() && build_dot::avx512_supported()) kernels.push_back(siphash_lanes::avx512);
  return kernels;
}

void siphash13_same_length(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                           uint64_t* out) {
  // A lone message gains nothing from the lanes.
  if (count == 1) {
    out[0] = base::siphash13(k0, k1, std::string_view(messages[0], length));
    return;
  }
  dispatch_table().siphash13_lanes(k0, k1, messages, count, length, out);
}

}  // namespace nyvalo::simd

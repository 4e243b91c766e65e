// SipHash-1-3 of several messages of one length at once, each in a lane of the vector registers
// when the processor has them: the value base::siphash13 gives each message, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/dispatch.h"

namespace nyvalo::simd {

// out[i] = base::siphash13(k0, k1, the `length` bytes at messages[i]), for every i < count, by the
// dispatch table's kernel.
void siphash13_same_length(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                           uint64_t* out);

namespace siphash_lanes {

// The kernels of the dispatch table's siphash13_lanes slot: one message at a time, four lanes
// (AVX2) and eight (AVX-512).
void scalar(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length, uint64_t* out);
void avx2(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length, uint64_t* out);
void avx512(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length, uint64_t* out);

}  // namespace siphash_lanes

// Every kernel this processor can run, the portable one first (for tests that hold each to it).
std::vector<SiphashLanesFn> siphash13_kernels();

}  // namespace nyvalo::simd

// SipHash-1-3 of several messages of one length at once, each in a lane of the vector registers
// when the processor has them: the value base::siphash13 gives each message, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyvalo::simd {

// out[i] = base::siphash13(k0, k1, the `length` bytes at messages[i]), for every i < count.
void siphash13_same_length(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                           uint64_t* out);

// A kernel of siphash13_same_length, which runs the widest one this processor has.
using SiphashLanesFn = void (*)(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                                uint64_t* out);
// Every kernel this processor can run, the portable one first (for tests that hold each to it).
std::vector<SiphashLanesFn> siphash13_kernels();

}  // namespace nyvalo::simd

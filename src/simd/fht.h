// Seeded random-sign Walsh-Hadamard rotation and its SplitMix64 sign stream.
#pragma once

#include <cstdint>
#include <span>

namespace nyvalo::simd::fht {

// Fills out with +1.0 / -1.0: coordinate i takes bit (i mod 64) of SplitMix64 output i/64 + 1.
void rademacher_signs(uint64_t seed, std::span<float> out);

// Rotates v in place: signs of the seed, unnormalised Walsh-Hadamard transform, then 1/sqrt(n).
// len v must be a power of two (0 does nothing); any other length leaves v unchanged.
void apply_rotation(uint64_t seed, std::span<float> v);

}  // namespace nyvalo::simd::fht

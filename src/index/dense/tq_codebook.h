// Fixed Lloyd-Max codebooks of the standard normal distribution, one per centroid-index width.
// The values are part of the TurboQuant file format: stored codes are indices into these tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace nyvalo::index::dense::tq_codebook {

inline constexpr std::array<float, 2> CODEBOOK_1 = {-0.7979f, 0.7979f};
inline constexpr std::array<float, 4> CODEBOOK_2 = {-1.5104f, -0.4528f, 0.4528f, 1.5104f};
inline constexpr std::array<float, 8> CODEBOOK_3 = {-2.1519f, -1.3439f, -0.756f,  -0.2451f,
                                                    0.2451f,  0.756f,   1.3439f, 2.1519f};
inline constexpr std::array<float, 16> CODEBOOK_4 = {
    -2.7326f, -2.069f, -1.618f, -1.2562f, -0.9423f, -0.6568f, -0.388f, -0.1284f,
    0.1284f,  0.388f,  0.6568f, 0.9423f,  1.2562f,  1.618f,   2.069f,  2.7326f};

// The codebook of `code_bits` bits (1..=4), or an empty span for any other width.
std::span<const float> codebook_for(uint8_t code_bits);

// Index of the centroid nearest to x, scanning upward and keeping the lower index on a tie;
// a NaN x yields 0.
uint8_t nearest_centroid(std::span<const float> codebook, float x);

}  // namespace nyvalo::index::dense::tq_codebook

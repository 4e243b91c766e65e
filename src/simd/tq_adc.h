// Code packing and asymmetric scoring of TurboQuant codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nyvalo::simd::tq_adc {

// Stored bits per index for code bits 1..4: 1, 2, 4, 4.
size_t storage_width(uint8_t bits);

// Bytes that n indices of `bits` bits occupy: (n * storage_width + 7) / 8.
size_t codes_byte_len(size_t n, uint8_t bits);

// Packs indices least significant first (1 bit, 2 bits, or a nibble for 3 and 4 bits).
std::vector<uint8_t> encode_codes(std::span<const uint8_t> indices, uint8_t bits);

// Sum of q[i] * codebook[code i] in the fixed grouping of each bit width. Coordinates whose
// code bytes are missing are not summed; bits outside 1..4 or a codebook with fewer than
// 2^bits values give 0.
float tq_adc_mse(std::span<const float> query, std::span<const uint8_t> codes, uint8_t bits,
                 std::span<const float> codebook);

}  // namespace nyvalo::simd::tq_adc

// Decompression of 8-bit quantised rows through the dispatch table.
#pragma once

#include <cstdint>
#include <span>

namespace nyvalo::simd::decompress {

// out[i] = f32(codes[i]) * scale + min for i < min(len codes, len out).
void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min, float scale);

}  // namespace nyvalo::simd::decompress

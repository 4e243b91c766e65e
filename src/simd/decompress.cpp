/*
 * Forwards decompression to the dispatch table's kernel, which is filled on first call.
 */
#include "simd/decompress.h"

#include "simd/dispatch.h"

namespace nyvalo::simd::decompress {

void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min,
                      float scale) {
  dispatch_table().decompress_block(codes, out, min, scale);
}

}  // namespace nyvalo::simd::decompress

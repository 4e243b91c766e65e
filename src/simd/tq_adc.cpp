/*
 * Packs quantization indices into bytes and scores a query against packed codes by looking each
 * index up in a codebook. The encoder and the scorers share one layout: index i starts at bit i *
 * storage_width, low bits first. tq_adc_mse checks the width and the codebook size, then picks a
 * routine whose grouping of additions is fixed per width; 4-bit scoring goes through the dispatch
 * table.
 */
#include "simd/tq_adc.h"

#include <algorithm>

#include "simd/dispatch.h"
#include "simd/kernels_scalar.h"

namespace nyvalo::simd::tq_adc {

size_t storage_width(uint8_t bits) {
  switch (bits) {
    case 1: return 1;
    case 2: return 2;
    // Widths 3 and 4 both take a nibble, and so does any other value reaching here, such as 0 or
    // 5.
    default: return 4;
  }
}

// The bit count is rounded up to whole bytes. For example, 5 indices of 2 bits are 10 bits, so 2
// bytes.
size_t codes_byte_len(size_t n, uint8_t bits) { return (n * storage_width(bits) + 7) / 8; }

std::vector<uint8_t> encode_codes(std::span<const uint8_t> indices, uint8_t bits) {
  std::vector<uint8_t> out(codes_byte_len(indices.size(), bits), 0);
  for (size_t i = 0; i < indices.size(); ++i) {
    const uint8_t index = indices[i];
    // Each index is masked to its stored width, so higher bits are dropped. For 3-bit codes the
    // mask 15 keeps bit 3, which the 3-bit scorer's mask of 7 ignores on read.
    if (bits == 1) {
      out[i / 8] |= static_cast<uint8_t>((index & 1) << (i % 8));
    } else if (bits == 2) {
      out[i / 4] |= static_cast<uint8_t>((index & 3) << (2 * (i % 4)));
    } else {
      out[i / 2] |= static_cast<uint8_t>((index & 15) << (4 * (i % 2)));
    }
  }
  return out;
}

namespace {

float adc_1bit(std::span<const float> q, std::span<const uint8_t> codes,
               std::span<const float> codebook) {
  const size_t n = std::min(q.size(), codes.size() * 8);
  float total = 0.0f;
  for (size_t i = 0; i < n; ++i) total = total + q[i] * codebook[(codes[i / 8] >> (i % 8)) & 1];
  return total;
}

float adc_2bit(std::span<const float> q, std::span<const uint8_t> codes,
               std::span<const float> codebook) {
  const size_t n = std::min(q.size(), codes.size() * 4);
  float total = 0.0f;
  size_t i = 0;
  // Each full byte's four products are summed into group first and then added to total as one
  // term. The tail loop then adds the remaining products singly; for n = 6 that is one group, then
  // i = 4 and i = 5.
  for (; i + 4 <= n; i += 4) {
    const uint8_t byte = codes[i / 4];
    float group = q[i] * codebook[byte & 3];
    group = group + q[i + 1] * codebook[(byte >> 2) & 3];
    group = group + q[i + 2] * codebook[(byte >> 4) & 3];
    group = group + q[i + 3] * codebook[(byte >> 6) & 3];
    total = total + group;
  }
  for (; i < n; ++i) total = total + q[i] * codebook[(codes[i / 4] >> (2 * (i % 4))) & 3];
  return total;
}

}  // namespace

float tq_adc_mse(std::span<const float> query, std::span<const uint8_t> codes, uint8_t bits,
                 std::span<const float> codebook) {
  // The codebook is indexed without bounds checks, so it needs 2^bits entries, for example 8 for 3
  // bits.
  if (bits < 1 || bits > 4 || codebook.size() < (size_t{1} << bits)) return 0.0f;
  switch (bits) {
    case 1: return adc_1bit(query, codes, codebook);
    case 2: return adc_2bit(query, codes, codebook);
    case 3: return kernels::scalar::adc_nibbles<7>(query, codes, codebook);
    default: return dispatch_table().tq_adc_mse_4bit(query, codes, codebook);
  }
}

}  // namespace nyvalo::simd::tq_adc

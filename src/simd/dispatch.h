// The process-wide kernel table: filled once on first use, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nyvalo::simd {

using DotF32Fn = float (*)(std::span<const float> a, std::span<const float> b);
using DecompressBlockFn = void (*)(std::span<const uint8_t> codes, std::span<float> out,
                                   float min, float scale);
using PopcntU64Fn = uint64_t (*)(uint64_t x);
using PopcntSliceU64Fn = uint64_t (*)(std::span<const uint64_t> xs);
using TqAdcMse4BitFn = float (*)(std::span<const float> query, std::span<const uint8_t> codes,
                                 std::span<const float> codebook);
using DotF32RowsFn = void (*)(const float* query, const float* const* rows, size_t count,
                              size_t dim, float* out);
using DotF32BlockedFn = void (*)(const float* const* queries, size_t query_count,
                                 const float* blocks, size_t block_count, size_t dim, float* out,
                                 size_t out_stride);
using SiphashLanesFn = void (*)(uint64_t k0, uint64_t k1, const char* const* messages, size_t count, size_t length,
                                uint64_t* out);

// Kernel levels stored in the table's level byte.
inline constexpr uint8_t kLevelScalar = 0;
inline constexpr uint8_t kLevelAvx2 = 1;

// Kernel entry points. The first six fields are the classic table; the batch kernels
// after them serve the graph build and search. Every slot returns exactly what the scalar
// kernel of the same name returns.
struct DispatchTable {
  DotF32Fn dot_f32 = nullptr;
  DecompressBlockFn decompress_block = nullptr;
  PopcntU64Fn popcnt_u64 = nullptr;
  PopcntSliceU64Fn popcnt_slice_u64 = nullptr;
  TqAdcMse4BitFn tq_adc_mse_4bit = nullptr;
  uint8_t level = kLevelScalar;
  DotF32RowsFn dot_f32_rows = nullptr;
  DotF32BlockedFn dot_f32_blocked = nullptr;
  // The graph construction's similarity, which the walks also steer by (simd/build_dot.h): its own
  // fixed summation order, the same bits on every level, and never a score a search returns.
  DotF32RowsFn build_dot_rows = nullptr;
  // SipHash-1-3 of several messages of one length (simd/siphash_lanes.h), a lane each.
  SiphashLanesFn siphash13_lanes = nullptr;
};

// The table itself; only valid after dispatch_table() has run once.
extern DispatchTable DISPATCH_TABLE;

// Fills DISPATCH_TABLE on the first call (thread-safe, exactly once) and returns it: the
// portable kernels, with the AVX2 batch kernels in their slots when the processor has AVX2 (and
// the AVX-512 construction and SipHash kernels when it has AVX-512).
const DispatchTable& dispatch_table();

// A table holding only the portable scalar kernels (reference runs, tests).
const DispatchTable& scalar_table();

}  // namespace nyvalo::simd

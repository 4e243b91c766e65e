/*
 * Builds the kernel table by starting from the scalar kernels, replacing batch slots with AVX2
 * kernels when the processor has AVX2, and then putting AVX-512 construction and SipHash kernels
 * on top. dispatch_table fills the global table exactly once under std::call_once. scalar_table
 * keeps its own static copy, which fill_table never changes.
 */
#include "simd/dispatch.h"

#include <mutex>

#include "simd/build_dot.h"
#include "simd/kernels_avx2.h"
#include "simd/kernels_scalar.h"
#include "simd/siphash_lanes.h"

namespace nyvalo::simd {

DispatchTable DISPATCH_TABLE;

namespace {

DispatchTable make_scalar_table() {
  DispatchTable table;
  table.dot_f32 = kernels::scalar::dot_f32;
  table.decompress_block = kernels::scalar::decompress_block;
  table.popcnt_u64 = kernels::scalar::popcnt_u64;
  table.popcnt_slice_u64 = kernels::scalar::popcnt_slice_u64;
  table.tq_adc_mse_4bit = kernels::scalar::tq_adc_mse_4bit;
  table.level = kLevelScalar;
  table.dot_f32_rows = kernels::scalar::dot_f32_rows;
  table.dot_f32_blocked = kernels::scalar::dot_f32_blocked;
  table.build_dot_rows = build_dot::dot_rows_scalar;
  table.siphash13_lanes = siphash_lanes::scalar;
  return table;
}

void fill_table() {
  DispatchTable table = make_scalar_table();
  if (kernels::avx2::supported()) {
    // The single-row dot product and the 4-bit scoring sum stay scalar: each is one
    // sequential chain of additions, which wider registers do not shorten.
    table.decompress_block = kernels::avx2::decompress_block;
    table.dot_f32_rows = kernels::avx2::dot_f32_rows;
    table.dot_f32_blocked = kernels::avx2::dot_f32_blocked;
    table.build_dot_rows = build_dot::dot_rows_avx2;
    table.siphash13_lanes = siphash_lanes::avx2;
    table.level = kLevelAvx2;
  }
  // AVX-512 is checked only after the AVX2 slots are in, and level stays kLevelAvx2 because there
  // is no AVX-512 level value.
  if (table.level == kLevelAvx2 && build_dot::avx512_supported()) {
    table.build_dot_rows = build_dot::dot_rows_avx512;
    table.siphash13_lanes = siphash_lanes::avx512;
  }
  // The table is built locally and copied into the global once, inside call_once, so callers of
  // dispatch_table see only the finished table.
  DISPATCH_TABLE = table;
}

}  // namespace

const DispatchTable& dispatch_table() {
  static std::once_flag once;
  std::call_once(once, fill_table);
  return DISPATCH_TABLE;
}

const DispatchTable& scalar_table() {
  // This function-local static is initialised once, thread-safely, on first call.
  static const DispatchTable table = make_scalar_table();
  return table;
}

}  // namespace nyvalo::simd

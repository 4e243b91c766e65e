/*
 * Builds TurboQuant snapshots from raw vectors, scores a rotated query against one row, checks
 * decoded snapshots and maps them to and from the index blob container. from_pairs validates its
 * input, sizes every per-row list up front and codes rows in parallel through code_row, each task
 * writing only its own rows' slots. A query must pass through rotate_query, which applies the same
 * seeded rotation, before adc_dot reads a row's codes and sigma and, in inner-product mode, its
 * sign bits and gamma. Decoding and file reading both pass through checked, so what comes back is
 * either scorable or completely empty.
 */
#include "index/dense/turboquant_codec.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "index/dense/tq_codebook.h"
#include "simd/fht.h"
#include "simd/tq_adc.h"

namespace nyvalo::index::dense {

namespace {

// Rows coded per parallel task.
constexpr size_t kRowsPerTask = 256;

// Scratch of one coding task: the rotated vector and its centroid indices.
struct RowScratch {
  std::vector<float> rotated;
  std::vector<uint8_t> indices;
};

// Codes row k of the snapshot from `vector` (dim values) into the preallocated lists.
void code_row(TurboQuantSnapshot& out, std::span<const float> codebook,
              std::span<const float> residual_signs, std::span<const float> vector, size_t k,
              RowScratch& scratch) {
  const size_t n = out.padded_dim;
  std::vector<float>& y = scratch.rotated;
  // assign also re-zeroes the padding tail, because the scratch is reused for the task's next row;
  // memcpy then fills only the first dim values.
  y.assign(n, 0.0f);
  std::memcpy(y.data(), vector.data(), vector.size_bytes());
  simd::fht::apply_rotation(out.seed, y);

  float sum_squares = 0.0f;
  for (size_t i = 0; i < n; ++i) sum_squares += y[i] * y[i];
  // sigma is the RMS over all padded coordinates. For example, n = 4 and y = (2, 0, 0, 0) gives a
  // sum of 4 and sigma = sqrt(4 / 4) = 1.
  float sigma = std::sqrt(sum_squares / static_cast<float>(n));
  if (!(sigma >= kMinTurboQuantSigma)) sigma = kMinTurboQuantSigma;  // NaN too
  out.sigmas[k] = sigma;

  scratch.indices.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // Each coordinate is normalised by the row's sigma before the nearest centroid is chosen, so
    // one codebook serves rows of any scale.
    scratch.indices[i] = tq_codebook::nearest_centroid(codebook, y[i] / sigma);
  }
  const std::vector<uint8_t> packed = simd::tq_adc::encode_codes(scratch.indices, out.code_bits);
  // Row k is written at k times the packed length. codes was sized with code_bytes() per row, so
  // the two lengths must agree.
  std::memcpy(out.codes.data() + k * packed.size(), packed.data(), packed.size());

  float gamma = 0.0f;
  if (out.ip_mode) {
    // The signs list was zero-filled by from_pairs, so only the set bits need writing here.
    uint8_t* signs = out.signs.data() + k * out.sign_bytes();
    float residual_squares = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      const float r = y[i] / sigma - codebook[scratch.indices[i]];
      // The bit is set when the residual agrees in sign with this coordinate's Rademacher sign, or
      // is zero. adc_dot reads a clear bit as the opposite sign.
      if (r * residual_signs[i] >= 0.0f) signs[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      residual_squares += r * r;
    }
    // gamma is the residual's RMS times sigma, which returns it to the vector's own scale, times
    // kResidualScaleFactor.
    gamma = sigma * std::sqrt(residual_squares / static_cast<float>(n)) * kResidualScaleFactor;
  }
  // Outside inner-product mode gamma stays 0, and adc_dot never reads it.
  out.gammas[k] = gamma;
}

}  // namespace

// For example, 300 gives 512. Callers keep dim at or below 2^31 (from_pairs and check_snapshot
// both enforce this), because bit_ceil of a larger uint32_t has no representable result.
uint32_t padded_length(uint32_t dim) { return dim <= 1 ? 1u : std::bit_ceil(dim); }

size_t TurboQuantSnapshot::code_bytes() const {
  return simd::tq_adc::codes_byte_len(padded_dim, code_bits);
}

// One bit per padded coordinate, rounded up to whole bytes: 512 gives 64, 1 gives 1.
size_t TurboQuantSnapshot::sign_bytes() const { return ip_mode ? (size_t{padded_dim} + 7) / 8 : 0; }

Result<TurboQuantSnapshot> TurboQuantSnapshot::from_pairs(std::span<const VectorPair> pairs,
                                                          bool ip_mode, uint8_t bits, uint64_t seed,
                                                          uint64_t sign_seed) {
  if (pairs.empty()) return Err("empty turboquant snapshot");
  if (bits < 1 || bits > 4) return Err("turboquant bits must be 1..=4");
  const size_t first_dim = pairs.front().second.size();
  if (first_dim == 0) return Err("vector dim must be > 0");
  // In inner-product mode one bit goes to the residual sign, so the centroid code keeps bits - 1,
  // which must stay at least 1.
  if (ip_mode && bits < 2) return Err("Ip mode requires bits >= 2");
  for (const VectorPair& pair : pairs) {
    if (pair.second.size() != first_dim) {
      return Err("embedding dim mismatch for doc " + std::to_string(pair.first));
    }
  }
  // This limit keeps dim inside uint32_t and padded_length defined.
  if (first_dim > (size_t{1} << 31)) return Err("vector dim too large for turboquant coding");

  TurboQuantSnapshot out;
  out.ip_mode = ip_mode;
  // For example, bits = 3 in inner-product mode stores 2-bit centroid codes plus one sign bit per
  // padded coordinate.
  out.code_bits = ip_mode ? static_cast<uint8_t>(bits - 1) : bits;
  out.dim = static_cast<uint32_t>(first_dim);
  out.padded_dim = padded_length(out.dim);
  out.seed = seed;
  out.sign_seed = sign_seed;
  const std::span<const float> codebook = tq_codebook::codebook_for(out.code_bits);

  std::vector<float> residual_signs;
  if (ip_mode) {
    residual_signs.resize(out.padded_dim);
    // The signs come from sign_seed alone and are not stored. adc_dot regenerates the same ones.
    simd::fht::rademacher_signs(sign_seed, residual_signs);
  }

  const size_t rows = pairs.size();
  out.sigmas.resize(rows);
  out.gammas.resize(rows);
  out.ids.resize(rows);
  out.codes.assign(rows * out.code_bytes(), 0);
  // Zero-filled because code_row only ORs set bits into place.
  out.signs.assign(rows * out.sign_bytes(), 0);
  for (size_t k = 0; k < rows; ++k) out.ids[k] = pairs[k].first;

  // Rows are independent and land in disjoint slots: code them in parallel.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, kRowsPerTask),
                    [&](const tbb::blocked_range<size_t>& range) {
                      // One scratch per task, reused across its up to kRowsPerTask rows, so
                      // buffers are allocated per task rather than per row.
                      RowScratch scratch;
                      for (size_t k = range.begin(); k < range.end(); ++k) {
                        code_row(out, codebook, residual_signs, pairs[k].second, k, scratch);
                      }
                    });
  return out;
}

std::vector<float> TurboQuantSnapshot::rotate_query(std::span<const float> query) const {
  std::vector<float> rotated(padded_dim, 0.0f);
  // A longer query is cut to dim; a shorter one leaves the remaining coordinates zero.
  const size_t n = std::min<size_t>(query.size(), dim);
  if (n != 0) std::memcpy(rotated.data(), query.data(), n * sizeof(float));
  simd::fht::apply_rotation(seed, rotated);
  return rotated;
}

float TurboQuantSnapshot::adc_dot(std::span<const float> rotated, size_t k) const {
  const std::span<const float> codebook = tq_codebook::codebook_for(code_bits);
  const size_t row_bytes = code_bytes();
  // m is the estimate against the row's normalised code; multiplying by sigmas[k] restores the
  // row's scale.
  const float m = simd::tq_adc::tq_adc_mse(
      rotated, std::span<const uint8_t>(codes).subspan(k * row_bytes, row_bytes), code_bits, codebook);
  if (!ip_mode) return m * sigmas[k];

  std::vector<float> residual_signs(padded_dim);
  // Regenerated on every call from sign_seed, giving the signs code_row used.
  simd::fht::rademacher_signs(sign_seed, residual_signs);
  const uint8_t* bits = signs.data() + k * sign_bytes();
  // A rotated span shorter than padded_dim contributes only its leading coordinates to the
  // residual term.
  const size_t n = std::min<size_t>(rotated.size(), padded_dim);
  float t = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float term = rotated[i] * residual_signs[i];
    t += ((bits[i / 8] >> (i % 8)) & 1u) ? term : -term;
  }
  // The estimate is the centroid part plus gamma times the query's signed projection onto the
  // residual signs.
  return m * sigmas[k] + gammas[k] * t;
}

namespace turboquant_codec {

Status check_snapshot(const TurboQuantSnapshot& s) {
  if (s.code_bits < 1 || s.code_bits > 4) {
    return Err("turboquant snapshot has unsupported code bits " + std::to_string(s.code_bits));
  }
  if (s.dim == 0 || s.dim > (uint32_t{1} << 31) || s.padded_dim != padded_length(s.dim)) {
    return Err("turboquant snapshot has inconsistent dimensions " + std::to_string(s.dim) + "/" +
               std::to_string(s.padded_dim));
  }
  const uint64_t rows = s.ids.size();
  if (rows == 0) return Err("turboquant snapshot has no vectors");
  // The products are formed in uint64_t so that a huge row count cannot wrap before the
  // comparison.
  if (s.sigmas.size() != rows || s.gammas.size() != rows ||
      s.codes.size() != rows * uint64_t{s.code_bytes()} ||
      s.signs.size() != rows * uint64_t{s.sign_bytes()}) {
    return Err("turboquant snapshot lists disagree with its row count");
  }
  return {};
}

Status write_snapshot_file(const std::filesystem::path& path, const TurboQuantSnapshot& snapshot) {
  return index_blob::write_blob_file(path, index_blob::kMagicTurboQuant, snapshot);
}

namespace {

// An empty set (no rows and nothing in any list) is what a set of no vectors is written as: it
// reads back as itself, whatever its header says, and a search of it answers nothing (the
// searches refuse it through check_snapshot). Anything else must be scorable.
Result<TurboQuantSnapshot> checked(Result<TurboQuantSnapshot> snapshot) {
  if (!snapshot) return snapshot;
  const TurboQuantSnapshot& s = *snapshot;
  // A fully empty snapshot skips check_snapshot, which would reject it for having no rows.
  if (s.ids.empty() && s.sigmas.empty() && s.gammas.empty() && s.codes.empty() && s.signs.empty()) {
    return snapshot;
  }
  // Any other snapshot must pass every size check, because Archive::read copies the lists without
  // comparing them to the header.
  NYVALO_TRY(check_snapshot(s));
  return snapshot;
}

}  // namespace

Result<TurboQuantSnapshot> decode_snapshot(std::span<const uint8_t> bytes) {
  return checked(index_blob::decode<TurboQuantSnapshot>(index_blob::kMagicTurboQuant, bytes));
}

Result<TurboQuantSnapshot> read_snapshot_file(const std::filesystem::path& path) {
  return checked(index_blob::read_blob_file<TurboQuantSnapshot>(path, index_blob::kMagicTurboQuant));
}

}  // namespace turboquant_codec

}  // namespace nyvalo::index::dense

namespace nyvalo::index::index_blob {

namespace {

// The five list descriptors follow the 32 bytes of fixed fields at 8-byte steps. Their order must
// match the put_list calls in write and the lists[] indices in read.
constexpr std::array<ListField, 5> kTurboQuantLists = {{
    {32, ElementKind::kF32},   // sigmas
    {40, ElementKind::kF32},   // gammas
    {48, ElementKind::kU64},   // ids
    {56, ElementKind::kByte},  // codes
    {64, ElementKind::kByte},  // signs
}};

}  // namespace

const RecordLayout& Archive<dense::TurboQuantSnapshot>::layout() {
  static const RecordLayout layout{72, 8, kTurboQuantLists, 0};
  return layout;
}

size_t Archive<dense::TurboQuantSnapshot>::size_hint(const dense::TurboQuantSnapshot& s) {
  // Estimates 4 bytes per float, 8 per id and 1 per code or sign byte, plus a fixed margin.
  return 4 * (s.sigmas.size() + s.gammas.size()) + 8 * s.ids.size() + s.codes.size() +
         s.signs.size() + 96;
}

void Archive<dense::TurboQuantSnapshot>::write(ArchiveWriter& w, const dense::TurboQuantSnapshot& s) {
  const ListSpan sigmas = w.append_array<float>(s.sigmas);
  const ListSpan gammas = w.append_array<float>(s.gammas);
  const ListSpan ids = w.append_array<uint64_t>(s.ids);
  const ListSpan codes = w.append_array<uint8_t>(s.codes);
  const ListSpan signs = w.append_array<uint8_t>(s.signs);
  w.align(8);
  // The field order gives the offsets that read uses: ip_mode at 0, code_bits at 1, dim at 4,
  // padded_dim at 8, seed at 16 and sign_seed at 24, with zero padding in between.
  w.put_u8(s.ip_mode ? 1 : 0);
  w.put_u8(s.code_bits);
  w.put_zeros(2);
  w.put_u32_bits(s.dim);
  w.put_u32_bits(s.padded_dim);
  w.put_zeros(4);
  w.put_u64(s.seed);
  w.put_u64(s.sign_seed);
  w.put_list(sigmas);
  w.put_list(gammas);
  w.put_list(ids);
  w.put_list(codes);
  w.put_list(signs);
}

Result<dense::TurboQuantSnapshot> Archive<dense::TurboQuantSnapshot>::read(const ArchiveView& v) {
  dense::TurboQuantSnapshot s;
  // Any byte other than 1 reads as false.
  s.ip_mode = v.u8(0) == 1;
  s.code_bits = v.u8(1);
  s.dim = v.u32(4);
  s.padded_dim = v.u32(8);
  s.seed = v.u64(16);
  s.sign_seed = v.u64(24);
  v.copy(v.lists[0], s.sigmas);
  v.copy(v.lists[1], s.gammas);
  v.copy(v.lists[2], s.ids);
  v.copy(v.lists[3], s.codes);
  v.copy(v.lists[4], s.signs);
  // No sizes are checked here; decode_snapshot and read_snapshot_file do that through checked.
  return s;
}

}  // namespace nyvalo::index::index_blob

#include "index/dense/turboquant.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "index/dense/tq_codebook.h"
#include "simd/distance.h"
#include "simd/fht.h"
#include "simd/tq_adc.h"

namespace nyvalo::index::dense {

namespace {

// Largest number of code bytes a query table covers (8 MiB of floats); longer codes are
// scored by the plain kernel.
constexpr size_t kMaxTableBytes = 8192;
constexpr size_t kByteValues = 256;

// Builds the per-byte partial sums of the 2-, 3- and 4-bit kernels (same products, same
// additions, same order) and the per-coordinate products of the 1-bit kernel.
void build_table(const TurboQuantSnapshot& s, AdcQuery& q) {
  const std::span<const float> cb = tq_codebook::codebook_for(s.code_bits);
  const std::vector<float>& r = q.rotated;
  const size_t n = r.size();
  switch (s.code_bits) {
    case 1: {
      q.table.resize(2 * n);
      for (size_t i = 0; i < n; ++i) {
        q.table[2 * i] = r[i] * cb[0];
        q.table[2 * i + 1] = r[i] * cb[1];
      }
      q.table_bytes = n / 8;
      return;
    }
    case 2: {
      q.table_bytes = n / 4;
      if (q.table_bytes > kMaxTableBytes) break;
      q.table.resize(q.table_bytes * kByteValues);
      for (size_t j = 0; j < q.table_bytes; ++j) {
        std::array<std::array<float, 4>, 4> p;
        for (size_t c = 0; c < 4; ++c) {
          for (size_t k = 0; k < 4; ++k) p[k][c] = r[4 * j + k] * cb[c];
        }
        // Byte b = a | b1 << 2 | c << 4 | d << 6 sums ((p0[a] + p1[b1]) + p2[c]) + p3[d]; the
        // partial sums are formed level by level so each level is one vector loop.
        std::array<float, 16> first_two;
        for (size_t b1 = 0; b1 < 4; ++b1) {
          for (size_t a = 0; a < 4; ++a) first_two[b1 * 4 + a] = p[0][a] + p[1][b1];
        }
        std::array<float, 64> first_three;
        for (size_t c = 0; c < 4; ++c) {
          for (size_t x = 0; x < 16; ++x) first_three[c * 16 + x] = first_two[x] + p[2][c];
        }
        float* t = q.table.data() + j * kByteValues;
        for (size_t d = 0; d < 4; ++d) {
          for (size_t y = 0; y < 64; ++y) t[d * 64 + y] = first_three[y] + p[3][d];
        }
      }
      return;
    }
    case 3:
    case 4: {
      const size_t mask = s.code_bits == 3 ? 7 : 15;
      q.table_bytes = n / 2;
      if (q.table_bytes > kMaxTableBytes) break;
      q.table.resize(q.table_bytes * kByteValues);
      for (size_t j = 0; j < q.table_bytes; ++j) {
        std::array<float, 16> even{};
        std::array<float, 16> odd{};
        for (size_t c = 0; c <= mask; ++c) {
          even[c] = r[2 * j] * cb[c];
          odd[c] = r[2 * j + 1] * cb[c];
        }
        // Byte b = lo | hi << 4 sums even[lo & mask] + odd[hi & mask].
        float* t = q.table.data() + j * kByteValues;
        for (size_t hi = 0; hi < 16; ++hi) {
          const float high = odd[hi & mask];
          for (size_t lo = 0; lo < 16; ++lo) t[hi * 16 + lo] = even[lo & mask] + high;
        }
      }
      return;
    }
    default:
      break;
  }
  q.table.clear();
  q.table_bytes = 0;
}

// The coordinates after the table's bytes, added one at a time as the kernel does.
float finish_tail(const TurboQuantSnapshot& s, const AdcQuery& q, const uint8_t* codes, float total) {
  const std::span<const float> cb = tq_codebook::codebook_for(s.code_bits);
  const std::vector<float>& r = q.rotated;
  switch (s.code_bits) {
    case 2:
      for (size_t i = 4 * q.table_bytes; i < r.size(); ++i) {
        total = total + r[i] * cb[(codes[i / 4] >> (2 * (i % 4))) & 3];
      }
      return total;
    case 3:
    case 4: {
      const size_t i = 2 * q.table_bytes;
      if (i < r.size()) total = total + r[i] * cb[codes[i / 2] & (s.code_bits == 3 ? 7 : 15)];
      return total;
    }
    default:
      return total;
  }
}

// The kernel's sum m for one row.
float mse_sum(const TurboQuantSnapshot& s, const AdcQuery& q, const uint8_t* codes) {
  if (q.table.empty()) {
    return simd::tq_adc::tq_adc_mse(q.rotated, std::span<const uint8_t>(codes, s.code_bytes()),
                                    s.code_bits, tq_codebook::codebook_for(s.code_bits));
  }
  float total = 0.0f;
  if (s.code_bits == 1) {
    const size_t n = q.rotated.size();
    for (size_t i = 0; i < n; ++i) total = total + q.table[2 * i + ((codes[i / 8] >> (i % 8)) & 1)];
    return total;
  }
  const float* t = q.table.data();
  for (size_t j = 0; j < q.table_bytes; ++j, t += kByteValues) total = total + t[codes[j]];
  return finish_tail(s, q, codes, total);
}

// Residual term t of inner-product mode for one row.
float residual_sum(const TurboQuantSnapshot& s, const AdcQuery& q, size_t row) {
  const uint8_t* bits = s.signs.data() + row * s.sign_bytes();
  const size_t n = std::min<size_t>(q.signed_query.size(), s.padded_dim);
  float t = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float term = q.signed_query[i];
    t += ((bits[i / 8] >> (i % 8)) & 1u) ? term : -term;
  }
  return t;
}

float finish_score(const TurboQuantSnapshot& s, const AdcQuery& q, size_t row, float m) {
  if (!s.ip_mode) return m * s.sigmas[row];
  return m * s.sigmas[row] + s.gammas[row] * residual_sum(s, q, row);
}

}  // namespace

AdcQuery prepare_adc_query(const TurboQuantSnapshot& snapshot, std::span<const float> query) {
  AdcQuery q;
  q.rotated = snapshot.rotate_query(query);
  build_table(snapshot, q);
  if (snapshot.ip_mode) {
    q.signed_query.resize(snapshot.padded_dim);
    simd::fht::rademacher_signs(snapshot.sign_seed, q.signed_query);
    for (size_t i = 0; i < q.signed_query.size(); ++i) q.signed_query[i] *= q.rotated[i];
  }
  return q;
}

float adc_score(const TurboQuantSnapshot& snapshot, const AdcQuery& query, size_t row) {
  const float m = mse_sum(snapshot, query, snapshot.codes.data() + row * snapshot.code_bytes());
  return finish_score(snapshot, query, row, m);
}

void adc_score_rows(const TurboQuantSnapshot& snapshot, const AdcQuery& query,
                    std::span<const size_t> rows, std::span<float> out) {
  const size_t row_bytes = snapshot.code_bytes();
  size_t i = 0;
  // Four rows at a time through the byte tables: independent sums, each in the kernel's order.
  if (!query.table.empty() && snapshot.code_bits != 1) {
    for (; i + 4 <= rows.size(); i += 4) {
      const uint8_t* c0 = snapshot.codes.data() + rows[i] * row_bytes;
      const uint8_t* c1 = snapshot.codes.data() + rows[i + 1] * row_bytes;
      const uint8_t* c2 = snapshot.codes.data() + rows[i + 2] * row_bytes;
      const uint8_t* c3 = snapshot.codes.data() + rows[i + 3] * row_bytes;
      float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
      const float* t = query.table.data();
      for (size_t j = 0; j < query.table_bytes; ++j, t += kByteValues) {
        a0 = a0 + t[c0[j]];
        a1 = a1 + t[c1[j]];
        a2 = a2 + t[c2[j]];
        a3 = a3 + t[c3[j]];
      }
      out[i] = finish_score(snapshot, query, rows[i], finish_tail(snapshot, query, c0, a0));
      out[i + 1] = finish_score(snapshot, query, rows[i + 1], finish_tail(snapshot, query, c1, a1));
      out[i + 2] = finish_score(snapshot, query, rows[i + 2], finish_tail(snapshot, query, c2, a2));
      out[i + 3] = finish_score(snapshot, query, rows[i + 3], finish_tail(snapshot, query, c3, a3));
    }
  }
  for (; i < rows.size(); ++i) out[i] = adc_score(snapshot, query, rows[i]);
}

namespace turboquant {

namespace {

// Graph and snapshot list the same distinct ids in the same order: node n is row n.
bool rows_are_nodes(const HnswIndex& graph, const TurboQuantSnapshot& snapshot) {
  const std::vector<uint64_t>& ids = snapshot.ids;
  return graph.ids == ids && std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

// The walk, scoring node n by the row `row_of(n)` (kNoRow: minus infinity).
template <class RowOf>
core::CandidateSet search_rows(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, RowOf&& row_of,
                               const VectorSnapshot* rerank, std::span<const float> query, size_t top_k,
                               size_t factor) {
  const AdcQuery prepared = prepare_adc_query(snapshot, query);
  const size_t fetch = std::max(top_k * std::max<size_t>(factor, 1), top_k);  // the product may wrap
  core::CandidateSet candidates = graph.search_with(fetch, [&](size_t node) {
    const size_t row = row_of(node);
    if (row >= snapshot.size()) return -std::numeric_limits<float>::infinity();
    return adc_score(snapshot, prepared, row);
  });
  if (rerank != nullptr) rerank_exact(candidates, *rerank, query);
  if (candidates.size() > top_k) {
    candidates.ids.resize(top_k);
    candidates.scores.resize(top_k);
  }
  return candidates;
}

}  // namespace

std::vector<size_t> node_rows(const HnswIndex& graph, const TurboQuantSnapshot& snapshot) {
  std::vector<size_t> rows(graph.ids.size(), kNoRow);
  if (rows_are_nodes(graph, snapshot)) {
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = k;
    return rows;
  }
  std::unordered_map<uint64_t, size_t> row_of;
  row_of.reserve(snapshot.ids.size());
  for (size_t k = 0; k < snapshot.ids.size(); ++k) row_of[snapshot.ids[k]] = k;  // a later duplicate wins
  for (size_t node = 0; node < rows.size(); ++node) {
    if (auto it = row_of.find(graph.ids[node]); it != row_of.end()) rows[node] = it->second;
  }
  return rows;
}

core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   const VectorSnapshot* rerank, std::span<const float> query,
                                   size_t top_k, size_t factor) {
  if (top_k == 0 || graph.ids.empty() || !turboquant_codec::check_snapshot(snapshot)) return {};
  if (rows_are_nodes(graph, snapshot)) {
    return search_rows(graph, snapshot, [](size_t node) { return node; }, rerank, query, top_k, factor);
  }
  const std::vector<size_t> rows = node_rows(graph, snapshot);
  return search_rows(graph, snapshot, [&](size_t node) { return rows[node]; }, rerank, query, top_k, factor);
}

core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   std::span<const size_t> rows, const VectorSnapshot* rerank,
                                   std::span<const float> query, size_t top_k, size_t factor) {
  if (top_k == 0 || graph.ids.empty() || rows.size() != graph.ids.size()) return {};
  if (!turboquant_codec::check_snapshot(snapshot)) return {};
  return search_rows(graph, snapshot, [&](size_t node) { return rows[node]; }, rerank, query, top_k, factor);
}

void rerank_exact(core::CandidateSet& candidates, const VectorSnapshot& rerank,
                  std::span<const float> query) {
  const size_t count = candidates.size();
  const size_t rows = rerank.complete_rows();
  const std::vector<uint64_t>& ids = rerank.ids;
  const bool ascending =
      std::adjacent_find(ids.begin(), ids.begin() + rows, std::greater_equal<>()) == ids.begin() + rows;

  // Last row of each candidate id, or kNoRow.
  std::vector<size_t> found(count, kNoRow);
  if (ascending) {
    for (size_t c = 0; c < count; ++c) {
      auto it = std::lower_bound(ids.begin(), ids.begin() + rows, candidates.ids[c]);
      if (it != ids.begin() + rows && *it == candidates.ids[c]) found[c] = static_cast<size_t>(it - ids.begin());
    }
  } else {
    std::unordered_map<uint64_t, size_t> last_row;
    last_row.reserve(count);
    for (size_t c = 0; c < count; ++c) last_row.emplace(candidates.ids[c], kNoRow);
    for (size_t k = 0; k < rows; ++k) {
      if (auto it = last_row.find(ids[k]); it != last_row.end()) it->second = k;
    }
    for (size_t c = 0; c < count; ++c) found[c] = last_row[candidates.ids[c]];
  }

  for (size_t c = 0; c < count; ++c) {
    if (found[c] == kNoRow) continue;
    const std::span<const float> row(rerank.data.data() + found[c] * rerank.dim, rerank.dim);
    candidates.scores[c] = simd::distance::dot_f32(query, row);
  }

  std::vector<size_t> order(count);
  for (size_t c = 0; c < count; ++c) order[c] = c;
  std::vector<uint32_t> keys(count);
  for (size_t c = 0; c < count; ++c) keys[c] = core::score_order_key(candidates.scores[c], /*nan_low=*/true);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  candidates.reorder(order);
}

}  // namespace turboquant

}  // namespace nyvalo::index::dense

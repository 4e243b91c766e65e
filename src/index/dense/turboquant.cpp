#include "index/dense/turboquant.h"

#include <algorithm>
#include <array>
#include <memory>
#include <ranges>
#include <unordered_map>

#include "index/dense/graph_walk.h"
#include "index/dense/score_key.h"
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
      q.table = std::make_unique_for_overwrite<float[]>(2 * n);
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
      q.table = std::make_unique_for_overwrite<float[]>(q.table_bytes * kByteValues);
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
        float* t = q.table.get() + j * kByteValues;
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
      q.table = std::make_unique_for_overwrite<float[]>(q.table_bytes * kByteValues);
      for (size_t j = 0; j < q.table_bytes; ++j) {
        std::array<float, 16> even{};
        std::array<float, 16> odd{};
        for (size_t c = 0; c <= mask; ++c) {
          even[c] = r[2 * j] * cb[c];
          odd[c] = r[2 * j + 1] * cb[c];
        }
        // Byte b = lo | hi << 4 sums even[lo & mask] + odd[hi & mask].
        float* t = q.table.get() + j * kByteValues;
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
  q.table.reset();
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
  if (!q.table) {
    return simd::tq_adc::tq_adc_mse(q.rotated, std::span<const uint8_t>(codes, s.code_bytes()),
                                    s.code_bits, tq_codebook::codebook_for(s.code_bits));
  }
  float total = 0.0f;
  if (s.code_bits == 1) {
    const size_t n = q.rotated.size();
    for (size_t i = 0; i < n; ++i) total = total + q.table[2 * i + ((codes[i / 8] >> (i % 8)) & 1)];
    return total;
  }
  const float* t = q.table.get();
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

namespace {

// Scores W rows at once through the byte tables: W independent sums, each in the kernel's order.
template <size_t W>
void score_group(const TurboQuantSnapshot& s, const AdcQuery& q, const size_t* rows, float* out) {
  const size_t row_bytes = s.code_bytes();
  const uint8_t* codes[W];
  float acc[W];
  for (size_t r = 0; r < W; ++r) {
    codes[r] = s.codes.data() + rows[r] * row_bytes;
    acc[r] = 0.0f;
  }
  const float* t = q.table.get();
  for (size_t j = 0; j < q.table_bytes; ++j, t += kByteValues) {
    for (size_t r = 0; r < W; ++r) acc[r] = acc[r] + t[codes[r][j]];
  }
  for (size_t r = 0; r < W; ++r) out[r] = finish_score(s, q, rows[r], finish_tail(s, q, codes[r], acc[r]));
}

}  // namespace

void adc_score_rows(const TurboQuantSnapshot& snapshot, const AdcQuery& query,
                    std::span<const size_t> rows, std::span<float> out) {
  // The few rows a graph walk scores at once lie scattered over the codes: request their cache
  // lines up front (long runs are left to the hardware prefetcher).
  constexpr size_t kPrefetchRows = 64;
  if (rows.size() <= kPrefetchRows) {
    const size_t row_bytes = snapshot.code_bytes();
    for (size_t row : rows) {
      const uint8_t* codes = snapshot.codes.data() + row * row_bytes;
      for (size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(codes + b);
    }
  }
  size_t i = 0;
  if (query.table && snapshot.code_bits != 1) {
    for (; i + 8 <= rows.size(); i += 8) score_group<8>(snapshot, query, rows.data() + i, out.data() + i);
    if (i + 4 <= rows.size()) {
      score_group<4>(snapshot, query, rows.data() + i, out.data() + i);
      i += 4;
    }
    if (i + 2 <= rows.size()) {
      score_group<2>(snapshot, query, rows.data() + i, out.data() + i);
      i += 2;
    }
  }
  for (; i < rows.size(); ++i) out[i] = adc_score(snapshot, query, rows[i]);
}

namespace turboquant {

namespace {

// True when every id is smaller than the next; checked in blocks without early exits so the
// comparisons vectorise.
bool strictly_ascending(std::span<const uint64_t> ids) {
  constexpr size_t kBlock = 256;
  for (size_t start = 1; start < ids.size(); start += kBlock) {
    const size_t end = std::min(ids.size(), start + kBlock);
    bool out_of_order = false;
    for (size_t i = start; i < end; ++i) out_of_order |= ids[i - 1] >= ids[i];
    if (out_of_order) return false;
  }
  return true;
}

// Replaces the score of every candidate whose row (rows[c]) is known by its exact dot product
// with the query, then sorts stably by descending score.
void rescore(core::CandidateSet& candidates, std::span<const size_t> rows, const RowTable& rerank,
             std::span<const float> query) {
  const size_t count = candidates.size();
  std::vector<const float*> row_data;
  std::vector<size_t> row_slot;
  for (size_t c = 0; c < count; ++c) {
    if (rows[c] == kNoRow) continue;
    row_data.push_back(rerank.row(rows[c]));
    row_slot.push_back(c);
  }
  const size_t shared = std::min<size_t>(query.size(), rerank.dim);  // the shorter length decides
  // The rows lie scattered over the snapshot: request all their cache lines up front so the
  // loads overlap instead of arriving one row at a time.
  for (const float* row : row_data) {
    for (size_t i = 0; i < shared; i += 16) __builtin_prefetch(row + i);
  }
  std::vector<float> exact(row_data.size());
  if (!row_data.empty()) {
    simd::distance::dot_f32_rows(query.data(), row_data.data(), row_data.size(), shared, exact.data());
  }
  for (size_t i = 0; i < row_slot.size(); ++i) candidates.scores[row_slot[i]] = exact[i];

  std::vector<size_t> order(count);
  std::vector<uint32_t> keys(count);
  for (size_t c = 0; c < count; ++c) {
    order[c] = c;
    keys[c] = descending_key(candidates.scores[c]);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  candidates.reorder(order);
}

// Last row of each id in `ids` (first `rows` entries of the rerank list), or kNoRow.
std::vector<size_t> last_rows_of(std::span<const uint64_t> wanted, std::span<const uint64_t> ids) {
  std::vector<size_t> found(wanted.size(), kNoRow);
  if (strictly_ascending(ids)) {
    for (size_t c = 0; c < wanted.size(); ++c) {
      auto it = std::lower_bound(ids.begin(), ids.end(), wanted[c]);
      if (it != ids.end() && *it == wanted[c]) found[c] = static_cast<size_t>(it - ids.begin());
    }
    return found;
  }
  std::unordered_map<uint64_t, size_t> last_row;
  last_row.reserve(wanted.size());
  for (uint64_t id : wanted) last_row.emplace(id, kNoRow);
  for (size_t k = 0; k < ids.size(); ++k) {
    if (auto it = last_row.find(ids[k]); it != last_row.end()) it->second = k;
  }
  for (size_t c = 0; c < wanted.size(); ++c) found[c] = last_row[wanted[c]];
  return found;
}

// Graph and snapshot list the same distinct ids in the same order: node n is row n.
bool rows_are_nodes(std::span<const uint64_t> graph_ids, std::span<const uint64_t> ids) {
  return std::ranges::equal(graph_ids, ids) && strictly_ascending(ids);
}

// For every graph node, the last row of `ids` holding its document id, or kNoRow.
std::vector<size_t> rows_by_node(const HnswIndex& graph, std::span<const uint64_t> ids) {
  std::vector<size_t> rows(graph.ids.size(), kNoRow);
  if (rows_are_nodes(graph.ids, ids)) {
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = k;
    return rows;
  }
  std::unordered_map<uint64_t, size_t> row_of;
  row_of.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) row_of[ids[k]] = k;  // a later duplicate wins
  for (size_t node = 0; node < rows.size(); ++node) {
    if (auto it = row_of.find(graph.ids[node]); it != row_of.end()) rows[node] = it->second;
  }
  return rows;
}

// The walk, scoring node n by coded row `row_of(n)` (kNoRow: minus infinity), then the
// optional rescoring: `exact_row_of(candidate entries)` answers the rerank rows.
template <class RowOf, class ExactRows>
core::CandidateSet search_core(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, RowOf&& row_of,
                               const RowTable* rerank, ExactRows&& exact_rows,
                               std::span<const float> query, size_t top_k, size_t factor) {
  const AdcQuery prepared = prepare_adc_query(snapshot, query);
  const size_t fetch = std::max(top_k * std::max<size_t>(factor, 1), top_k);  // the product may wrap
  std::vector<size_t> rows;
  std::vector<float> scores;
  const std::vector<WalkEntry> found = best_first_walk(graph, fetch, fetch, [&](const uint32_t* nodes, size_t count, float* out) {
    // Nodes without a code score minus infinity; the others are scored together.
    rows.clear();
    for (size_t i = 0; i < count; ++i) {
      const size_t row = row_of(nodes[i]);
      if (row < snapshot.size()) rows.push_back(row);
    }
    scores.resize(rows.size());
    adc_score_rows(snapshot, prepared, rows, scores);
    for (size_t i = 0, next = 0; i < count; ++i) {
      out[i] = row_of(nodes[i]) < snapshot.size() ? scores[next++] : -std::numeric_limits<float>::infinity();
    }
  });
  core::CandidateSet candidates = core::CandidateSet::with_capacity(found.size());
  for (const WalkEntry& e : found) candidates.push(graph.ids[e.node], e.score);
  if (rerank != nullptr) rescore(candidates, exact_rows(found, candidates), *rerank, query);
  if (candidates.size() > top_k) {
    candidates.ids.resize(top_k);
    candidates.scores.resize(top_k);
  }
  return candidates;
}

}  // namespace

RowTable rerank_rows(const VectorSnapshot& raw) {
  return RowTable{raw.dim, std::span<const uint64_t>(raw.ids.data(), raw.complete_rows()), raw.data.data()};
}

NodeRows node_rows(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, const RowTable* rerank) {
  NodeRows rows;
  rows.coded = rows_by_node(graph, snapshot.ids);
  if (rerank != nullptr) rows.exact = rows_by_node(graph, rerank->ids);
  return rows;
}

core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   const RowTable* rerank, std::span<const float> query,
                                   size_t top_k, size_t factor) {
  if (top_k == 0 || graph.ids.empty() || !turboquant_codec::check_snapshot(snapshot)) return {};
  const auto exact_by_id = [&](const std::vector<WalkEntry>&, const core::CandidateSet& candidates) {
    return last_rows_of(candidates.ids, rerank->ids);
  };
  if (rows_are_nodes(graph.ids, snapshot.ids)) {
    return search_core(graph, snapshot, [](size_t node) { return node; }, rerank, exact_by_id, query, top_k, factor);
  }
  const std::vector<size_t> rows = rows_by_node(graph, snapshot.ids);
  return search_core(graph, snapshot, [&](size_t node) { return rows[node]; }, rerank, exact_by_id, query, top_k,
                     factor);
}

core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, const NodeRows& rows,
                                   const RowTable* rerank, std::span<const float> query, size_t top_k,
                                   size_t factor) {
  const size_t n = graph.ids.size();
  if (top_k == 0 || n == 0 || rows.coded.size() != n) return {};
  if (rerank != nullptr && rows.exact.size() != n) return {};
  if (!turboquant_codec::check_snapshot(snapshot)) return {};
  const auto exact_by_node = [&](const std::vector<WalkEntry>& found, const core::CandidateSet&) {
    // Rows computed for a larger rerank snapshot than this one are treated as absent.
    const size_t held = rerank->size();
    std::vector<size_t> exact(found.size());
    for (size_t c = 0; c < found.size(); ++c) {
      const size_t row = rows.exact[found[c].node];
      exact[c] = row < held ? row : kNoRow;
    }
    return exact;
  };
  return search_core(graph, snapshot, [&](size_t node) { return rows.coded[node]; }, rerank, exact_by_node, query,
                     top_k, factor);
}

}  // namespace turboquant

}  // namespace nyvalo::index::dense

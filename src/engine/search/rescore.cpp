/*
 * Rescores candidates by exact dot products with the query vector. rescore_exact first reads
 * vectors held in memory, batching those of the query's length into one row-kernel call. Only when
 * no candidate was scored that way does it fall back to quantised_dots, which scans the segment
 * vector files and decodes rows for the wanted ids. tier3_rescore applies this to a batch's
 * candidates and cuts them to the tier-3 budget.
 */
#include "engine/search/rescore.h"

#include <unordered_map>
#include <vector>

#include "engine/index_build/segment_vector_file.h"
#include "simd/dispatch.h"
#include "simd/distance.h"

namespace nyvalo::engine::lowering {

namespace {

// dot(query, vector) of every wanted id found in the files; none when a file fails.
std::optional<std::unordered_map<uint64_t, float>> quantised_dots(std::span<const float> query,
                                                                  std::span<const uint64_t> ids,
                                                                  std::span<const std::filesystem::path> files,
                                                                  storage::cache::StorageCaches* caches) {
  std::unordered_map<uint64_t, float> dots;
  // With no files the answer is an empty map, not none, so the caller replaces nothing.
  if (files.empty()) return dots;
  // The flag skips later copies of an id, so the first file holding it sets its score.
  std::unordered_map<uint64_t, bool> wanted;  // id -> scored already
  wanted.reserve(ids.size());
  for (uint64_t id : ids) wanted.emplace(id, false);
  size_t found = 0;
  std::vector<float> scratch;
  for (const std::filesystem::path& path : files) {
    auto snapshot = persist::read_segment_quant_rows(path, caches);
    if (!snapshot) return std::nullopt;
    // Scratch is resized per file, because each snapshot carries its own dimension.
    scratch.resize(snapshot->dim);
    for (size_t row = 0; row < snapshot->ids.size(); ++row) {
      auto it = wanted.find(snapshot->ids[row]);
      if (it == wanted.end() || it->second) continue;
      // One failed decode discards every dot product, including those taken from earlier files.
      if (!snapshot->decompress_into(row, scratch)) return std::nullopt;
      it->second = true;
      dots.emplace(it->first, simd::distance::dot_f32(query, scratch));
      ++found;
    }
    // Duplicate ids collapse in the map, so wanted.size() counts distinct ids and the scan stops
    // once each one is scored.
    if (found == wanted.size()) break;
  }
  return dots;
}

}  // namespace

size_t rescore_exact(core::CandidateSet& candidates, std::string_view table, std::span<const float> query,
                     const index::CorpusStore& corpus, std::span<const std::filesystem::path> quant_files,
                     storage::cache::StorageCaches* caches) {
  if (query.empty() || candidates.empty()) return 0;
  const size_t n = candidates.size();
  size_t replaced = 0;
  // A table absent from the corpus goes straight to the file fallback.
  if (const index::TableCorpus* held = corpus.table(table)) {
    // Vectors of the query's length are scored together by the row kernel (the same bits as one
    // dot product at a time, in a fraction of the time); others one by one.
    std::vector<const float*> rows;
    std::vector<size_t> positions;
    rows.reserve(n);
    positions.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto it = held->docs.find(candidates.ids[i]);
      if (it == held->docs.end()) continue;
      const std::span<const float> vector = held->vector_of(it->second);
      if (vector.empty()) continue;
      ++replaced;
      if (vector.size() == query.size()) {
        rows.push_back(vector.data());
        positions.push_back(i);
      } else {
        candidates.scores[i] = simd::distance::dot_f32(query, vector);
      }
    }
    std::vector<float> dots(rows.size());
    // positions[j] maps kernel row j back to its candidate index; with no rows, the kernel gets a
    // count of zero.
    simd::dispatch_table().dot_f32_rows(query.data(), rows.data(), rows.size(), query.size(), dots.data());
    for (size_t j = 0; j < rows.size(); ++j) candidates.scores[positions[j]] = dots[j];
  }
  // If any candidate was scored from memory, the files are never read, and candidates without an
  // in-memory vector keep their earlier scores.
  if (replaced == 0) {
    const auto dots = quantised_dots(query, std::span(candidates.ids.data(), n), quant_files, caches);
    if (dots) {
      for (size_t i = 0; i < n; ++i) {
        if (auto it = dots->find(candidates.ids[i]); it != dots->end()) {
          candidates.scores[i] = it->second;
          ++replaced;
        }
      }
    }
  }
  // The sort runs even when nothing was replaced.
  candidates.sort_by_score(true);
  return replaced;
}

void tier3_rescore(core::Batch& batch, const core::TierBudgets& budgets, const index::CorpusStore& corpus,
                   std::span<const std::filesystem::path> quant_files, storage::cache::StorageCaches* caches) {
  if (!batch.query_vector || batch.query_vector->empty() || batch.candidates.empty()) return;
  core::CandidateSet& candidates = batch.candidates;
  rescore_exact(candidates, batch.table, *batch.query_vector, corpus, quant_files, caches);
  // Cutting after the sort keeps the best; 50 candidates with tier3 10 keep the top 10.
  if (candidates.size() > budgets.tier3) {
    candidates.ids.resize(budgets.tier3);
    candidates.scores.resize(budgets.tier3);
  }
}

}  // namespace nyvalo::engine::lowering

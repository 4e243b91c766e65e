// Tier-3 rescoring of the retrieval pipeline: exact dot products with the query vector, from the
// vectors held in memory, else from the segments' 8-bit quantised vector files.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/batch.h"
#include "core/query_types.h"
#include "index/corpus.h"
#include "storage/cache.h"

namespace nyvalo::engine::lowering {

// Replaces the scores of `candidates` by exact dot products with the query: from the table's
// vectors held in memory, else (when none is) from `quant_files` as below; candidates without a
// vector keep their score. Then a stable sort by score, descending (NaN last, ties by id).
// Answers the number of scores replaced. An empty query or list changes nothing.
size_t rescore_exact(core::CandidateSet& candidates, std::string_view table, std::span<const float> query,
                     const index::CorpusStore& corpus, std::span<const std::filesystem::path> quant_files,
                     storage::cache::StorageCaches* caches);

// Rescores batch.candidates in place and cuts them to budgets.tier3. Without a query vector (or
// with an empty one) or without candidates nothing changes. Each candidate held in memory with a
// vector gets dot(query, vector) in sequential f32 order over the shorter length, read in place;
// when none could be, the candidates found in `quant_files` (the table's present 8-bit vector
// files, segment order, read through the index-file cache when `caches` is given; the first file
// holding an id wins) are rescored from the decoded vectors, and a file that cannot be read or
// decoded rescores nothing. Then a stable sort by score, descending (NaN last, ties by id).
void tier3_rescore(core::Batch& batch, const core::TierBudgets& budgets, const index::CorpusStore& corpus,
                   std::span<const std::filesystem::path> quant_files, storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::lowering

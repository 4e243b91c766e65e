// Lexical search of a table through the block-max BM25 file of each segment, for a table kept in
// segments only (or one whose in-memory BM25 index is empty): the list of segment BM25 files, the
// segment pre-filter (the table's term route, else each segment's lexicon), the cached search of
// one segment file, and the search of many segments at once on a pool built for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/candidate.h"
#include "engine/index_build/paths.h"
#include "index/sparse/nbm3_search.h"
#include "storage/cache.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// One entry per name of the manifest's segment list, in list order: the segment's BM25 file when
// present, else none. No manifest: empty; a manifest that does not load: its message.
Result<std::vector<std::optional<Path>>> list_segment_bm25_bins(const Path& root, std::string_view table);

// The segment numbers (positions in the manifest's list) that may hold a term of the query,
// ascending. A query without terms, or a choice that keeps nothing, selects 0..segment_count-1;
// a table of at most one segment selects [0]. A routed table asks its route file first (mapped
// through the caches when given); otherwise, or when the route knows none of the terms, each
// segment's lexicon decides (a segment without one is left out, one that does not parse is kept).
// Unreadable files fail the call with the system's text. `manifest`, when given, is the table's
// manifest as the search holds it (its file is then not read again).
Result<std::vector<uint32_t>> filter_bm25_segment_indices(const Path& root, std::string_view table,
                                                          uint32_t segment_count, std::string_view query,
                                                          storage::cache::StorageCaches* caches,
                                                          const storage::TableManifestFile* manifest = nullptr);
// The same for the query's terms as the tokenizer gives them (repeats change nothing).
Result<std::vector<uint32_t>> filter_bm25_segment_indices(const Path& root, std::string_view table,
                                                          uint32_t segment_count, std::span<const std::string> terms,
                                                          storage::cache::StorageCaches* caches,
                                                          const storage::TableManifestFile* manifest = nullptr);

// The best k hits of one segment BM25 file (ties by lower id); an absent file answers empty. With
// caches the parsed file is shared through the segment BM25 cache and searched with no lock held.
// A file that does not load is rebuilt from its segment (with a "nyvalo: " line) and searched;
// when the segment cannot be read or the file cannot be written, the load's failure is returned.
Result<core::CandidateSet> search_segment_bm25_at_path(const Path& path, std::string_view query, size_t k,
                                                       storage::cache::StorageCaches* caches);
// The same for a query tokenized once for every segment it searches.
Result<core::CandidateSet> search_segment_bm25_at_path(const Path& path, const index::sparse::QueryTerms& query,
                                                       size_t k, storage::cache::StorageCaches* caches);

// The same for the segment at that position of the manifest's list; empty without a manifest or
// for a position at or beyond the list's end.
Result<core::CandidateSet> search_segment_bm25_sidecar(const Path& root, std::string_view table, uint32_t segment,
                                                       std::string_view query, size_t k,
                                                       storage::cache::StorageCaches* caches);

// Searches the given segment numbers, one task each on a pool of `workers` threads built for the
// call (serially for one worker or one segment), and answers their results in the order of
// `segments`. A number with a file in `bins` searches that file; any other number (also one
// beyond `bins`) goes through search_segment_bm25_sidecar. Failures stay per segment.
std::vector<Result<core::CandidateSet>> search_segments_bm25(const Path& root, std::string_view table,
                                                             std::span<const std::optional<Path>> bins,
                                                             std::span<const uint32_t> segments,
                                                             std::string_view query, size_t k,
                                                             storage::cache::StorageCaches* caches, size_t workers);

// The best k of several segments' hits together: scores descending, equal scores by ascending id.
core::CandidateSet merge_segment_hits(std::span<const core::CandidateSet> hits, size_t k);

}  // namespace nyvalo::engine::persist

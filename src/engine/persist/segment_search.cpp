#include "engine/persist/segment_search.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "base/diagnostic.h"
#include "base/text_format.h"
#include "base/file_io.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/segment_bm25_loader.h"
#include "engine/persist/table_settings.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_route.h"
#include "index/sparse/nbm3_search.h"
#include "index/sparse/tokenizer.h"
#include "storage/columnar/reader.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;
using storage::cache::StorageCaches;
namespace sparse = index::sparse;

namespace {

std::vector<uint32_t> every_segment(uint32_t count) {
  std::vector<uint32_t> all(count);
  std::iota(all.begin(), all.end(), uint32_t{0});
  return all;
}

// The manifest when present: none when absent, its load message when it does not load.
MaybeResult<TableManifestFile> manifest_if_present(const Path& root, std::string_view table) {
  const Path path = TableManifestFile::path_for_table(root, table);
  if (!is_present(path)) return std::optional<TableManifestFile>();
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(path));
  return std::optional<TableManifestFile>(std::move(manifest));
}

// A listed name that is not one plain file name never names a file of the table: it would reach
// outside the indexes folder.
bool names_table_file(std::string_view segment) { return storage::is_plain_file_name(segment); }

// The route's segments for the terms: none when the table is not routed, has no route file, the
// file does not open as a route or knows none of the terms. A read failure is an error.
Result<std::vector<uint32_t>> routed_segments(const Path& root, std::string_view table, storage::QueryMode mode,
                                              std::span<const std::string> terms, StorageCaches* caches) {
  if (mode != storage::QueryMode::routed) return std::vector<uint32_t>();
  const Path route_path = table_bm25_route_path(root, table);
  // A mapped route file is asked first: a held map answers without a look at the path.
  if (caches != nullptr) {
    if (Result<storage::cache::SharedRouteMap> map = caches->route_map(route_path)) {
      if (!(*map)->view) return std::vector<uint32_t>();
      return (*map)->view->segments_for_query(terms);
    }
  }
  if (!is_present(route_path)) return std::vector<uint32_t>();
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(route_path));
  Result<sparse::Bm25RouteView> view = sparse::Bm25RouteView::open(bytes);
  if (!view) return std::vector<uint32_t>();
  return view->segments_for_query(terms);
}

// Whether the lexicon at `path` (the segment `owner`'s) may hold one of the terms: true when it does
// not parse or was not written for the segment with these bytes (`keyed_recorded`: its entry
// records the keyed layout, which an unkeyed image then is not).
Result<bool> lexicon_matches(const Path& path, std::string_view owner, bool keyed_recorded,
                             std::span<const std::string> terms, StorageCaches* caches) {
  auto matches = [&](const sparse::Bm25LexiconView& view) {
    if (!view.written_for(owner, keyed_recorded)) return true;
    return std::any_of(terms.begin(), terms.end(), [&](const std::string& term) { return view.contains_term(term); });
  };
  if (caches != nullptr) {
    NYVALO_ASSIGN_OR_RETURN(const storage::cache::SharedLexiconMap map, caches->lexicon_map(path));
    return !map->view || matches(*map->view);
  }
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
  Result<sparse::Bm25LexiconView> view = sparse::Bm25LexiconView::parse(bytes);
  return !view || matches(*view);
}

Result<core::CandidateSet> search_bm25_file(const Path& path, const sparse::QueryTerms& query, size_t k,
                                            StorageCaches* caches) {
  if (caches == nullptr) {
    NYVALO_ASSIGN_OR_RETURN(const storage::cache::CachedBm25Segment segment, load_cached_bm25_segment(path));
    return segment.search(query, k);
  }
  // The entry is shared: the lock is released before the search runs.
  NYVALO_ASSIGN_OR_RETURN(const storage::cache::SharedBm25Segment segment,
                          caches->bm25_segment(path, [&path] { return load_cached_bm25_segment(path); }));
  return segment->search(query, k);
}

}  // namespace

Result<std::vector<std::optional<Path>>> list_segment_bm25_bins(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  std::vector<std::optional<Path>> bins;
  if (!manifest) return bins;
  bins.reserve(manifest->segments.size());
  for (const std::string& name : manifest->segments) {
    Path path = segment_bm25_bin_path(root, table, name);
    if (names_table_file(name) && is_present(path)) {
      bins.emplace_back(std::move(path));
    } else {
      bins.emplace_back(std::nullopt);
    }
  }
  return bins;
}

Result<std::vector<uint32_t>> filter_bm25_segment_indices(const Path& root, std::string_view table,
                                                          uint32_t segment_count, std::string_view query,
                                                          StorageCaches* caches,
                                                          const TableManifestFile* held_manifest) {
  const std::vector<std::string> terms = sparse::tokenize(query);
  return filter_bm25_segment_indices(root, table, segment_count, terms, caches, held_manifest);
}

Result<std::vector<uint32_t>> filter_bm25_segment_indices(const Path& root, std::string_view table,
                                                          uint32_t segment_count, std::span<const std::string> terms,
                                                          StorageCaches* caches,
                                                          const TableManifestFile* held_manifest) {
  if (terms.empty()) return every_segment(segment_count);

  // The search's manifest when given (the one the table holds), else the file's.
  const MaybeResult<TableManifestFile> read =
      held_manifest != nullptr ? std::optional<TableManifestFile>() : manifest_if_present(root, table);
  const TableManifestFile* manifest = held_manifest != nullptr ? held_manifest : (read && *read ? &**read : nullptr);
  const size_t total = manifest != nullptr ? manifest->segments.size() : segment_count;
  if (total <= 1) return std::vector<uint32_t>{0};

  storage::QueryMode mode = storage::QueryMode::segment_fanout;
  if (manifest != nullptr) {
    mode = manifest->query_mode;
  } else {
    NYVALO_ASSIGN_OR_RETURN(mode, table_query_mode(root, table, caches));
  }
  NYVALO_ASSIGN_OR_RETURN(std::vector<uint32_t> routed, routed_segments(root, table, mode, terms, caches));
  if (!routed.empty()) return routed;

  if (!read) return Err(read.error());
  if (manifest == nullptr) return every_segment(segment_count);
  const std::vector<std::string>& names = manifest->segments;
  const size_t visited = std::min<size_t>(names.size(), segment_count);
  std::vector<uint32_t> kept;
  for (size_t j = 0; j < visited; ++j) {
    if (!names_table_file(names[j])) continue;
    const Path lexicon = segment_bm25_lex_path(root, table, names[j]);
    // A held lexicon map answers without a look at the path.
    if ((caches == nullptr || !caches->lexicon_map(lexicon)) && !is_present(lexicon)) continue;
    const storage::SegmentMeta* entry = manifest->meta_of(names[j], j);
    const bool keyed_recorded = entry != nullptr && entry->derived_layout.has_value();
    NYVALO_ASSIGN_OR_RETURN(const bool matches, lexicon_matches(lexicon, segment_file_owner(table, names[j]),
                                                                keyed_recorded, terms, caches));
    if (matches) kept.push_back(static_cast<uint32_t>(j));
  }
  if (kept.empty()) return every_segment(segment_count);
  return kept;
}

Result<core::CandidateSet> search_segment_bm25_at_path(const Path& path, std::string_view query, size_t k,
                                                       StorageCaches* caches) {
  return search_segment_bm25_at_path(path, sparse::QueryTerms::of(query), k, caches);
}

Result<core::CandidateSet> search_segment_bm25_at_path(const Path& path, const sparse::QueryTerms& query, size_t k,
                                                       StorageCaches* caches) {
  // The file the table holds answers without a look at the path.
  if (caches != nullptr) {
    if (const storage::cache::SharedBm25Segment held = caches->stored_bm25_segment(path)) return held->search(query, k);
  }
  if (!is_present(path)) return core::CandidateSet{};
  Result<core::CandidateSet> hits = search_bm25_file(path, query, k, caches);
  if (hits) return hits;
  // The file is derived from its segment: rebuilt from the segment's rows and written again (with
  // its lexicon), so the segment's rows never drop out of the answer. When that cannot be done
  // the first failure stands.
  const std::optional<SegmentFileOwner> owner = segment_of_bm25_bin_path(path);
  if (!owner) return hits;
  auto segment = storage::segment_file_path(TableManifestFile::segments_dir(owner->root, owner->table), owner->segment);
  if (!segment) return hits;
  auto rows = storage::columnar::reader::read_segment(*segment);
  if (!rows) return hits;
  if (Status saved = save_segment_bm25_sidecar(owner->root, owner->table, owner->segment,
                                               bm25_snapshot_from_documents(*rows));
      !saved) {
    return hits;
  }
  base::write_diagnostic_line(base::format_text("nyvalo: index file {} does not load ({}); rebuilt from the segment",
                                                path.string(), hits.error()));
  if (caches != nullptr) caches->invalidate_bm25_segment(path);
  return search_bm25_file(path, query, k, caches);
}

Result<core::CandidateSet> search_segment_bm25_sidecar(const Path& root, std::string_view table, uint32_t segment,
                                                       std::string_view query, size_t k, StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const std::optional<TableManifestFile> manifest, manifest_if_present(root, table));
  if (!manifest || segment >= manifest->segments.size()) return core::CandidateSet{};
  const std::string& name = manifest->segments[segment];
  if (!names_table_file(name)) return core::CandidateSet{};
  return search_segment_bm25_at_path(segment_bm25_bin_path(root, table, name), query, k, caches);
}

std::vector<Result<core::CandidateSet>> search_segments_bm25(const Path& root, std::string_view table,
                                                             std::span<const std::optional<Path>> bins,
                                                             std::span<const uint32_t> segments,
                                                             std::string_view query, size_t k, StorageCaches* caches,
                                                             size_t workers) {
  std::vector<Result<core::CandidateSet>> results(segments.size());
  auto search_one = [&](size_t i) {
    const uint32_t s = segments[i];
    if (s < bins.size() && bins[s]) {
      results[i] = search_segment_bm25_at_path(*bins[s], query, k, caches);
    } else {
      results[i] = search_segment_bm25_sidecar(root, table, s, query, k, caches);
    }
  };
  if (workers < 2 || segments.size() < 2) {
    for (size_t i = 0; i < segments.size(); ++i) search_one(i);
    return results;
  }
  tbb::task_arena arena(static_cast<int>(within_thread_limit(std::min<size_t>(workers, 256))));
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, segments.size(), [&](size_t i) { search_one(i); }, tbb::simple_partitioner());
  });
  return results;
}

core::CandidateSet merge_segment_hits(std::span<const core::CandidateSet> hits, size_t k) {
  size_t total = 0;
  for (const core::CandidateSet& part : hits) total += part.size();
  core::CandidateSet merged = core::CandidateSet::with_capacity(total);
  for (const core::CandidateSet& part : hits) {
    merged.ids.insert(merged.ids.end(), part.ids.begin(), part.ids.begin() + part.size());
    merged.scores.insert(merged.scores.end(), part.scores.begin(), part.scores.begin() + part.size());
  }
  merged.sort_by_score(true);
  if (merged.size() > k) {
    merged.ids.resize(k);
    merged.scores.resize(k);
  }
  return merged;
}

}  // namespace nyvalo::engine::persist

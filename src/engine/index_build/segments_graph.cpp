#include "engine/index_build/segments_graph.h"

#include <algorithm>
#include <utility>

#include "base/file_io.h"
#include "core/record_json.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/hnsw_index.h"

namespace nyvalo::engine::persist {

namespace {

constexpr std::string_view kGraphFileName = "segments_graph.bin";
constexpr std::string_view kCoverageFileName = "segments_graph.json";

}  // namespace

Path segments_graph_bin_path(const Path& root, std::string_view table) {
  return storage::indexes_dir(root, table) / kGraphFileName;
}

Path segments_graph_coverage_path(const Path& root, std::string_view table) {
  return storage::indexes_dir(root, table) / kCoverageFileName;
}

Status remove_segments_graph(const Path& root, std::string_view table) {
  NYVALO_TRY(base::remove_file_if_present(segments_graph_coverage_path(root, table)));
  return base::remove_file_if_present(segments_graph_bin_path(root, table));
}

Status build_segments_graph(const Path& root, std::string_view table, storage::cache::StorageCaches* caches) {
  NYVALO_TRY(check_table_name(table));
  NYVALO_TRY(remove_segments_graph(root, table));
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  const std::vector<uint64_t> footers = segment_footers_of(manifest);

  SegmentsGraphCoverage coverage;
  std::vector<uint64_t> ids;
  std::vector<float> values;
  uint32_t dim = 0;
  for (size_t s = 0; s < manifest.segments.size(); ++s) {
    const std::string& name = manifest.segments[s];
    // A vector file that does not read (damaged) is left out: its segment is walked on its own,
    // where the search's repair of a segment's files takes it up.
    auto vectors = load_segment_vector_sidecar(root, table, name, caches);
    if (!vectors || !*vectors) continue;
    const index::dense::VectorSnapshot& rows_of = **vectors;
    const size_t rows = rows_of.complete_rows();
    if (rows == 0 || (dim != 0 && rows_of.dim != dim)) continue;  // one dimension per graph
    dim = rows_of.dim;
    ids.insert(ids.end(), rows_of.ids.begin(), rows_of.ids.begin() + static_cast<ptrdiff_t>(rows));
    values.insert(values.end(), rows_of.data.begin(), rows_of.data.begin() + static_cast<ptrdiff_t>(rows * dim));
    coverage.segments.push_back(name);
    coverage.rows.push_back(rows);
    coverage.footers.push_back(footers[s]);
  }
  if (coverage.segments.size() < 2) return {};
  std::optional<index::dense::HnswIndex> graph = index::dense::HnswIndex::build(std::move(ids), std::move(values), dim);
  if (!graph) return {};
  NYVALO_TRY(index::dense::hnsw_codec::write_index_file(segments_graph_bin_path(root, table), *graph,
                                                        index::dense::GraphFileRows::kInFile));
  if (caches != nullptr) caches->invalidate_index_blob(segments_graph_bin_path(root, table));
  return base::write_text_via_temp(segments_graph_coverage_path(root, table), core::to_pretty_json(coverage),
                                   "json.tmp", base::ParentDirs::kCreate, base::Durability::kDurable);
}

std::optional<SegmentsGraphCoverage> current_segments_graph(const Path& root, std::string_view table,
                                                            const storage::TableManifestFile& manifest) {
  auto text = base::read_text_if_exists(segments_graph_coverage_path(root, table));
  if (!text || !*text) return std::nullopt;
  auto recorded = core::from_json_text<SegmentsGraphCoverage>(**text);
  if (!recorded) return std::nullopt;
  SegmentsGraphCoverage& coverage = *recorded;
  const size_t n = coverage.segments.size();
  if (n < 2 || coverage.rows.size() != n || coverage.footers.size() != n) return std::nullopt;
  const std::vector<uint64_t> footers = segment_footers_of(manifest);
  for (size_t i = 0; i < n; ++i) {
    const auto at = std::find(manifest.segments.begin(), manifest.segments.end(), coverage.segments[i]);
    if (at == manifest.segments.end()) return std::nullopt;
    if (footers[static_cast<size_t>(at - manifest.segments.begin())] != coverage.footers[i]) return std::nullopt;
  }
  return std::move(coverage);
}

}  // namespace nyvalo::engine::persist

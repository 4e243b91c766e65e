/*
 * Narrows a candidate set to the rows whose left-column value passes a JoinFilter built from the
 * joined table. Documents held in memory are checked directly. The others are fetched from the
 * segments in one batch, with only the left column projected, and their verdicts are stored by id.
 * A final pass then rebuilds the set in its original order with its original scores.
 */
#include "engine/sql_exec/join.h"

#include <optional>
#include <string_view>
#include <vector>

#include "engine/dag_runner.h"
#include "engine/olap/join_filter.h"
#include "engine/sql_exec/scan_sources.h"

namespace nyvalo::engine::join {

Status apply_metadata_join(DagRunner& runner, std::string_view table, const sql::JoinClause& join,
                           core::CandidateSet& candidates) {
  index::CorpusStore& corpus = runner.corpus();
  // Registering the table before the empty check keeps corpus.table(table) below from returning
  // null.
  corpus.ensure_table(table);
  if (candidates.empty()) return {};
  NYVALO_ASSIGN_OR_RETURN(const olap::JoinFilter filter, olap::JoinFilter::make(sql_exec::olap_source_for(runner), join));
  // A filter that holds no value can match nothing, so the set is cleared without reading any
  // document.
  if (filter.empty()) {
    candidates = core::CandidateSet();
    return {};
  }
  const auto matches = [&](std::optional<std::string_view> value) { return filter.keeps(value); };

  // The candidates' left-column values, read as the statement's other document reads are: from
  // memory when it holds the document, else from the segments.
  const index::TableCorpus* held = corpus.table(table);  // registered above
  const auto in_memory = [&](uint64_t id) -> const index::StoredDoc* {
    const auto doc = held->docs.find(id);
    return doc == held->docs.end() ? nullptr : &doc->second;
  };
  std::vector<uint64_t> on_disk;
  // Candidates missing from memory are gathered so that a single fetch reads all of them.
  for (const uint64_t id : candidates.ids) {
    if (in_memory(id) == nullptr) on_disk.push_back(id);
  }
  index::IdMap<bool> disk_matches;
  if (!on_disk.empty()) {
    storage::columnar::reader::RowProjection projection;
    projection.text = false;
    projection.embedding = false;
    projection.metadata_keys = {join.left_column};
    NYVALO_ASSIGN_OR_RETURN(const std::vector<index::DocEntry> docs, runner.fetch_documents(table, on_disk, projection));
    disk_matches.reserve(docs.size());
    for (const auto& [id, doc] : docs) {
      const auto value = doc.metadata.find(join.left_column);
      // A document without the left column is tested with nullopt, and filter.keeps decides its
      // fate.
      disk_matches.emplace(id, matches(value == doc.metadata.end() ? std::nullopt
                                                                   : std::optional<std::string_view>(value->second)));
    }
  }
  core::CandidateSet kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t id = candidates.ids[i];
    bool keep = false;
    if (const index::StoredDoc* doc = in_memory(id)) {
      keep = matches(held->field_of(*doc, join.left_column));
    } else if (const auto match = disk_matches.find(id); match != disk_matches.end()) {
      keep = match->second;
    }
    // Kept ids are pushed in their original order with their original scores.
    if (keep) kept.push(id, candidates.scores[i]);
  }
  candidates = std::move(kept);
  return {};
}

}  // namespace nyvalo::engine::join

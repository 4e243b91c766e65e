#include "engine/sql_exec/join.h"

#include <string>
#include <unordered_set>

#include "base/siphash.h"
#include "engine/dag_runner.h"

namespace nyvalo::engine::join {

void apply_metadata_join(DagRunner& runner, std::string_view table, const sql::JoinClause& join,
                         core::CandidateSet& candidates) {
  index::CorpusStore& corpus = runner.corpus();
  corpus.ensure_table(table);
  corpus.ensure_table(join.table);

  std::unordered_set<std::string_view, base::KeyedStringHash, std::equal_to<>> right_values;
  if (const index::TableCorpus* joined = corpus.table(join.table)) {
    for (const auto& [id, doc] : joined->docs) {
      if (const auto it = doc.metadata.find(join.right_column); it != doc.metadata.end()) {
        right_values.insert(it->second);
      }
    }
  }
  const index::TableCorpus* left = corpus.table(table);
  core::CandidateSet kept;
  const size_t n = candidates.size();
  for (size_t i = 0; i < n && !right_values.empty(); ++i) {
    const auto doc = left->docs.find(candidates.ids[i]);
    if (doc == left->docs.end()) continue;
    const auto value = doc->second.metadata.find(join.left_column);
    if (value != doc->second.metadata.end() && right_values.contains(std::string_view(value->second))) {
      kept.push(candidates.ids[i], candidates.scores[i]);
    }
  }
  candidates = std::move(kept);
}

}  // namespace nyvalo::engine::join

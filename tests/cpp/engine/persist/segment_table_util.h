// Tables built the way bulk ingest leaves them: real Parquet segments written through the bulk
// flush path (manifest entry and unsynced flush-log record, no index file), with helpers to add a
// segment's BM25 and lexicon files and to read a table's files back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/paths.h"
#include "engine/persist/table_settings.h"
#include "storage/columnar/reader.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist::testing {

using engine::testing::EnvGuard;

// One row to ingest: its id, text and optional vector.
struct Row {
  uint64_t id = 0;
  std::string text;
  std::vector<float> vector;
};

inline std::vector<ColumnarDoc> to_columnar(const std::vector<Row>& rows) {
  std::vector<ColumnarDoc> docs;
  for (const Row& row : rows) {
    ColumnarDoc doc{row.id, row.text, {{"n", std::to_string(row.id)}}, std::nullopt};
    if (!row.vector.empty()) doc.embedding = row.vector;
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Writes the rows as the table's next segment the way bulk ingest does; answers its name.
inline std::string bulk_segment(const Path& root, std::string_view table, const std::vector<Row>& rows) {
  auto name = flush_batch_with_opts(root, table, to_columnar(rows), rows.empty() ? 0 : rows.front().id,
                                    index::IngestFlags::all());
  EXPECT_TRUE(name) << name.error().message;
  return name ? *name : std::string();
}

// A table in index mode segment_only with one bulk segment per row list.
inline std::vector<std::string> bulk_table(const Path& root, std::string_view table,
                                           const std::vector<std::vector<Row>>& segments) {
  EXPECT_TRUE(ensure_table_on_disk(root, table));
  EXPECT_TRUE(mark_table_segment_only(root, table));
  std::vector<std::string> names;
  for (const auto& rows : segments) names.push_back(bulk_segment(root, table, rows));
  return names;
}

// Writes the segment's BM25 and lexicon files from its rows.
inline void write_segment_bm25(const Path& root, std::string_view table, std::string_view segment) {
  const Path path = storage::TableManifestFile::segments_dir(root, table) / std::string(segment);
  auto rows = storage::columnar::reader::read_segment(path);
  ASSERT_TRUE(rows) << rows.error().message;
  auto saved = save_segment_bm25_sidecar(root, table, segment, engine::persist::bm25_snapshot_from_documents(*rows));
  ASSERT_TRUE(saved) << saved.error().message;
}

// Adds the rows' texts and vectors to the corpus (which numbers them) and flushes them as one
// segment the normal way, without the compaction offer; answers the first id.
inline uint64_t add_and_flush(const Path& root, std::string_view table, index::CorpusStore& corpus,
                              const std::vector<Row>& rows, storage::cache::StorageCaches* caches = nullptr) {
  const uint64_t since = corpus.next_id(table);
  std::vector<index::IngestDoc> docs;
  for (const Row& row : rows) {
    index::IngestDoc doc;
    doc.text = row.text;
    if (!row.vector.empty()) doc.vector = row.vector;
    docs.push_back(std::move(doc));
  }
  corpus.add_documents(table, std::move(docs), 4, {});
  index::IngestFlags flags;
  flags.skip_compaction = true;
  auto flushed = flush_new_docs(root, table, corpus, since, 4, caches, flags);
  EXPECT_TRUE(flushed) << flushed.error().message;
  return since;
}

// Rows numbered from `first`, each "<word> doc <id>".
inline std::vector<Row> rows_of(uint64_t first, uint64_t count, std::string_view word) {
  std::vector<Row> rows;
  for (uint64_t id = first; id < first + count; ++id) rows.push_back({id, base::format_text("{} doc {}", word, id), {}});
  return rows;
}

}  // namespace nyvalo::engine::persist::testing

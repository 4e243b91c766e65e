// Helpers of the engine handle tests: documents, Arrow batches, an opened engine and the ids
// a table's segments hold.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/paths.h"
#include "engine/persist/engine_test_util.h"
#include "index/corpus.h"
#include "storage/columnar/reader.h"
#include "storage/manifest.h"

namespace nyvalo::engine::testing {

// `count` documents "<word> text number <i>" with a metadata field and, when dim > 0, a vector.
inline std::vector<index::IngestDoc> docs(size_t count, const std::string& word = "alpha", size_t dim = 0) {
  return persist::testing::ingest_docs(count, dim, word);
}

// A batch of texts with an "id" column (null where no id is given), or without one.
inline std::shared_ptr<arrow::RecordBatch> arrow_batch(const std::vector<std::string>& texts,
                                                       const std::vector<std::optional<int64_t>>& ids = {}) {
  arrow::StringBuilder text_builder;
  for (const std::string& text : texts) EXPECT_TRUE(text_builder.Append(text).ok());
  std::vector<std::shared_ptr<arrow::Field>> fields{arrow::field("text", arrow::utf8())};
  std::vector<std::shared_ptr<arrow::Array>> columns{text_builder.Finish().ValueOrDie()};
  if (!ids.empty()) {
    arrow::Int64Builder id_builder;
    for (const auto& id : ids) EXPECT_TRUE((id ? id_builder.Append(*id) : id_builder.AppendNull()).ok());
    fields.push_back(arrow::field("id", arrow::int64()));
    columns.push_back(id_builder.Finish().ValueOrDie());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(texts.size()), columns);
}

inline std::vector<std::string> texts(size_t count, const std::string& word) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(base::format_text("{} row {}", word, i));
  return out;
}

// Every id of every segment the manifest lists, in segment order then row order.
inline std::vector<uint64_t> segment_ids(const persist::Path& root, std::string_view table) {
  std::vector<uint64_t> out;
  auto manifest = storage::TableManifestFile::load(storage::TableManifestFile::path_for_table(root, table));
  if (!manifest) return out;
  for (const std::string& name : manifest->segments) {
    auto rows = storage::columnar::reader::read_segment(storage::TableManifestFile::segments_dir(root, table) / name);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) continue;
    for (const auto& row : *rows) out.push_back(row.id);
  }
  return out;
}

inline size_t segment_count(const persist::Path& root, std::string_view table) {
  auto manifest = storage::TableManifestFile::load(storage::TableManifestFile::path_for_table(root, table));
  return manifest ? manifest->segments.size() : 0;
}

// Opens the engine on the root or fails the test.
inline std::unique_ptr<DagRunner> open_engine(const persist::Path& root, bool reload = true) {
  auto engine = DagRunner::open_with_reload(root, reload);
  EXPECT_TRUE(engine) << engine.error().message;
  return engine ? std::move(*engine) : DagRunner::create();
}

// Drops the engine first (an open engine holds the folder's lock), then opens the root again.
inline void reopen_engine(std::unique_ptr<DagRunner>& engine, const persist::Path& root, bool reload = true) {
  engine.reset();
  engine = open_engine(root, reload);
}

}  // namespace nyvalo::engine::testing

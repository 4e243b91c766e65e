// Helpers of the flush, load and read tests: documents, manifests and the files of a table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text_format.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/columnar/schema.h"
#include "storage/manifest.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist::testing {

using storage::TableManifestFile;
using storage::columnar::ColumnarDoc;

// Rows ids first..first+count-1 with text "doc <id> <word>", a metadata field and, when dim > 0,
// a vector of that length.
inline std::vector<ColumnarDoc> rows(uint64_t first, uint64_t count, size_t dim = 0) {
  std::vector<ColumnarDoc> out;
  for (uint64_t id = first; id < first + count; ++id) {
    ColumnarDoc doc;
    doc.id = id;
    doc.text = base::format_text("doc {} {}", id, id % 3 == 0 ? "apple" : "pear");
    doc.metadata["n"] = std::to_string(id);
    if (dim > 0) {
      std::vector<float> v(dim);
      for (size_t k = 0; k < dim; ++k) v[k] = static_cast<float>((id * 7 + k * 3) % 11) - 5.0f;
      doc.embedding = std::move(v);
    }
    out.push_back(std::move(doc));
  }
  return out;
}

// The fixed test vector of document i: values spread over [-0.4, 0.55], different per document.
inline std::vector<float> test_vector(size_t i, size_t dim) {
  std::vector<float> v(dim);
  for (size_t k = 0; k < dim; ++k) v[k] = static_cast<float>((i * 13 + k * 5) % 17) / 17.0f - 0.4f;
  return v;
}

inline std::vector<index::IngestDoc> ingest_docs(size_t count, size_t dim = 0, const std::string& word = "alpha") {
  std::vector<index::IngestDoc> out;
  for (size_t i = 0; i < count; ++i) {
    index::IngestDoc doc;
    doc.text = base::format_text("{} text number {}", word, i);
    doc.metadata["k"] = std::to_string(i);
    if (dim > 0) doc.vector = test_vector(i, dim);
    out.push_back(std::move(doc));
  }
  return out;
}

inline TableManifestFile manifest_of(const Path& root, std::string_view table) {
  auto manifest = TableManifestFile::load(TableManifestFile::path_for_table(root, table));
  EXPECT_TRUE(manifest) << manifest.error().message;
  return manifest ? *manifest : TableManifestFile{};
}

inline void save_manifest(const Path& root, std::string_view table, const TableManifestFile& manifest) {
  std::filesystem::create_directories(root / std::string(table));
  auto saved = manifest.save(TableManifestFile::path_for_table(root, table));
  ASSERT_TRUE(saved) << saved.error().message;
}

// The names in the table's index folder, sorted; none when the folder is missing.
inline std::vector<std::string> index_file_names(const Path& root, std::string_view table) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(indexes_dir(root, table), ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Modification times of every file of the table's index folder, by name.
inline std::map<std::string, std::filesystem::file_time_type> index_file_times(const Path& root,
                                                                              std::string_view table) {
  std::map<std::string, std::filesystem::file_time_type> out;
  for (const auto& entry : std::filesystem::directory_iterator(indexes_dir(root, table))) {
    out[entry.path().filename().string()] = entry.last_write_time();
  }
  return out;
}

inline Path segment_path(const Path& root, std::string_view table, std::string_view name) {
  return TableManifestFile::segments_dir(root, table) / std::string(name);
}

}  // namespace nyvalo::engine::persist::testing

// Shared fixtures of the segment tests: a scratch directory and small document builders.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/columnar/schema.h"
#include "storage/columnar/typed_schema.h"
#include "base/scratch_dir.h"

namespace nyvalo::storage::columnar::testing {

// A fresh directory per test, removed afterwards.
class SegmentDir : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  nyvalo::testing::ScratchDir scratch_{"nyvalo_seg"};
  std::filesystem::path dir_ = scratch_.path();
};

inline ColumnarDoc doc(uint64_t id, std::string text, MetadataMap metadata = {},
                       std::optional<std::vector<float>> embedding = std::nullopt) {
  return ColumnarDoc{id, std::move(text), std::move(metadata), std::move(embedding)};
}

inline ColumnTypeEntry col(std::string name, core::ColumnType type) {
  return {std::move(name), core::ColumnTypeSpec{type, std::nullopt}};
}

// The whole file read back with the plain Parquet library.
inline std::shared_ptr<arrow::Table> read_plain(const std::filesystem::path& path) {
  auto file = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
  auto reader = parquet::arrow::OpenFile(file, arrow::default_memory_pool()).ValueOrDie();
  return reader->ReadTable().ValueOrDie();
}

// Writes an Arrow table with the plain Parquet library (for files our writer would not make).
inline void write_plain(const std::filesystem::path& path, const arrow::Table& table, int64_t row_group_rows = 1 << 20) {
  auto sink = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, row_group_rows,
                                         parquet::default_writer_properties(), props)
                  .ok());
  ASSERT_TRUE(sink->Close().ok());
}

}  // namespace nyvalo::storage::columnar::testing

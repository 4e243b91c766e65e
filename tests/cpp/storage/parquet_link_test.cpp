// Proves the link against the Arrow and Parquet libraries: a ZSTD-compressed file round-trips.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

#include "base/scratch_dir.h"

// Builds a 100-row table of ids 0 to 99 and texts "doc 0" to "doc 99", writes it as a ZSTD Parquet
// file, then reads the file back and checks both the codec recorded in it and the data.
TEST(ParquetLink, WritesAndReadsZstdFile) {
  arrow::UInt64Builder ids;
  arrow::StringBuilder texts;
  for (uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(ids.Append(i).ok());
    ASSERT_TRUE(texts.Append("doc " + std::to_string(i)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::uint64()), arrow::field("text", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});

  const nyvalo::testing::ScratchDir scratch("nyvalo_parquet_link");
  auto path = scratch / "link_test.parquet";
  auto sink = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
  // A row-group size of 64 splits the 100 rows into groups of 64 and 36, so the read has to join
  // more than one row group.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 64, props).ok());
  // The sink is closed, which flushes the file, before the same path is opened for reading.
  ASSERT_TRUE(sink->Close().ok());

  auto source = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
  auto reader = parquet::arrow::OpenFile(source, arrow::default_memory_pool()).ValueOrDie();
  // Reads the codec from the file's own metadata for column 1, the text column of the first row
  // group, so the check sees what was written and not only the property that was asked for.
  EXPECT_EQ(reader->parquet_reader()->metadata()->RowGroup(0)->ColumnChunk(1)->compression(),
            parquet::Compression::ZSTD);
  auto back = reader->ReadTable();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->Equals(*table));
  std::filesystem::remove(path);
}

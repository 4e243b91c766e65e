/*
 * Checks that the segment BM25 builders match a Bm25Builder fed the same rows in order. The
 * builders read a written columnar segment file, build from rows in memory, or produce encoded
 * postings equal to encode_nbm3 of that snapshot. A missing segment file fails with its path and
 * the system error text.
 */
#include "engine/index_build/segment_bm25_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/columnar/writer.h"

namespace nyvalo::engine::persist {
namespace {

using storage::columnar::ColumnarDoc;

// Builds a row holding only an id and text; every other field stays default.
ColumnarDoc doc(uint64_t id, std::string text) {
  ColumnarDoc d;
  d.id = id;
  d.text = std::move(text);
  return d;
}

// The three builders of a segment's BM25 file agree with a builder fed the same rows one by one:
// from the segment file, from the rows in memory, and the file images.
TEST(SegmentBm25Build, EveryBuilderMatchesABuilderFedTheSameRows) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "nyvalo_segment_bm25_build";
  // The folder is cleared first so files from an earlier run cannot be read in place of the new
  // segment.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Ids out of order and an empty text check that ordering and empty documents match the
  // reference. The empty document still counts toward a doc_count of 3.
  const std::vector<ColumnarDoc> docs = {doc(7, "the quick brown fox"), doc(3, "quick quick dog"), doc(9, "")};
  const std::filesystem::path path = dir / "s.parquet";
  ASSERT_TRUE(storage::columnar::writer::write_segment(path, docs, false, {}));
  auto from_file = bm25_snapshot_from_segment(path);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->doc_count, 3u);

  // The reference is fed the written rows themselves, in the order they were written.
  const std::vector<ColumnarDoc>& read_back = docs;
  index::sparse::Bm25Builder builder;
  for (const ColumnarDoc& d : read_back) builder.add(d.id, d.text);
  const index::sparse::Bm25Snapshot expected = std::move(builder).finish();
  EXPECT_EQ(*from_file, expected);
  EXPECT_EQ(bm25_snapshot_from_documents(read_back), expected);

  auto images = bm25_images_from_documents(read_back);
  ASSERT_TRUE(images) << images.error().message;
  auto encoded = index::sparse::encode_nbm3(expected);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(images->postings, *encoded);

  EXPECT_EQ(bm25_snapshot_from_segment(dir / "missing.parquet").error().message,
            (dir / "missing.parquet").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nyvalo::engine::persist

/*
 * Tests the two dense snapshot types: VectorSnapshot keeps raw float rows, and QuantVectorSnapshot
 * keeps 8-bit codes with a min and a scale for each row. Each is built from (id, vector) pairs by
 * from_pairs, which refuses zero dimension or mismatched lengths with a fixed message. The result
 * is then validated by its codec's check_snapshot and read back through to_map or
 * decompress_vector. Snapshots built by hand with short or surplus lists show that validation and
 * readers only ever touch complete rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "index/dense/quant_codec.h"
#include "index/dense/vector_codec.h"

using nyvalo::index::dense::QuantVectorSnapshot;
using nyvalo::index::dense::VectorPair;
using nyvalo::index::dense::VectorSnapshot;

TEST(VectorSnapshot, BuildsRowsAndRefusesBadInput) {
  // An empty pair list is accepted here because the dimension is passed in, whereas the quantised
  // builder takes its dimension from the first row and refuses empty input.
  auto empty = VectorSnapshot::from_pairs(3, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dim, 3u);
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_EQ(VectorSnapshot::from_pairs(0, {}).error().message, "vector dim must be > 0");

  const std::vector<VectorPair> mismatch{{7, {1, 2}}, {9, {1, 2, 3}}, {11, {1}}};
  // Docs 9 and 11 both have the wrong length, yet the message names doc 9, the first one met.
  EXPECT_EQ(VectorSnapshot::from_pairs(2, mismatch).error().message, "embedding dim mismatch for doc 9");

  // Id 4 appears twice; both rows stay in ids and data in input order, and only to_map collapses
  // them.
  const std::vector<VectorPair> pairs{{4, {1, 2}}, {5, {3, 4}}, {4, {5, 6}}};
  auto snap = VectorSnapshot::from_pairs(2, pairs);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->ids, (std::vector<uint64_t>{4, 5, 4}));
  EXPECT_EQ(snap->data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const auto map = snap->to_map();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(4), (std::vector<float>{5, 6}));  // the later row wins
  EXPECT_EQ(map.at(5), (std::vector<float>{3, 4}));
  EXPECT_TRUE(nyvalo::index::dense::vector_codec::check_snapshot(*snap));
}

TEST(VectorSnapshot, ShortDataIsRefusedAndNeverOverread) {
  // Three ids but five floats at dim 2 give floor(5 / 2) = 2 complete rows, so id 3 has no row.
  VectorSnapshot snap{.dim = 2, .ids = {1, 2, 3}, .data = {1, 2, 3, 4, 5}};
  EXPECT_FALSE(nyvalo::index::dense::vector_codec::check_snapshot(snap));
  EXPECT_EQ(snap.complete_rows(), 2u);
  const auto map = snap.to_map();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.contains(3));
  // With dim 0 no row counts as complete, so the map comes out empty.
  snap.dim = 0;
  EXPECT_TRUE(snap.to_map().empty());

  // Values past the last row are ignored, not refused.
  const VectorSnapshot surplus{.dim = 2, .ids = {1}, .data = {1, 2, 3}};
  EXPECT_TRUE(nyvalo::index::dense::vector_codec::check_snapshot(surplus));
  EXPECT_EQ(surplus.to_map().at(1), (std::vector<float>{1, 2}));
}

TEST(QuantSnapshot, QuantisesByTheDefinition) {
  EXPECT_EQ(QuantVectorSnapshot::from_pairs({}).error().message, "empty quant snapshot");
  const std::vector<VectorPair> zero_dim{{1, {}}};
  EXPECT_EQ(QuantVectorSnapshot::from_pairs(zero_dim).error().message, "vector dim must be > 0");
  const std::vector<VectorPair> mismatch{{1, {1, 2}}, {8, {1}}};
  EXPECT_EQ(QuantVectorSnapshot::from_pairs(mismatch).error().message, "embedding dim mismatch for doc 8");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<VectorPair> pairs{
      {1, {5, 5, 5}}, {2, {0, 1, 0.5f}}, {3, {0, 3, 1.5f}}, {4, {nan, 2, -1}}, {5, {nan, nan, nan}}};
  auto snap = QuantVectorSnapshot::from_pairs(pairs);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dim, 3u);
  // Constant row: the floor step, every code 0, decoded back exactly.
  EXPECT_EQ(snap->mins[0], 5.0f);
  EXPECT_EQ(snap->scales[0], 1.1920929e-7f);
  EXPECT_EQ(snap->decompress_vector(0).value(), (std::vector<float>{5, 5, 5}));
  // [0, 1]: step 1/255 in f32; 1/step is 254.99998, truncated to 254.
  EXPECT_EQ(snap->scales[1], 1.0f / 255.0f);
  EXPECT_EQ(std::vector<uint8_t>(snap->codes.begin() + 3, snap->codes.begin() + 6),
            (std::vector<uint8_t>{0, 254, 127}));
  // Row {0, 3, 1.5} has scale 3/255, and its maximum keeps code 255, unlike the [0, 1] row above
  // where truncation gives 254.
  EXPECT_EQ(std::vector<uint8_t>(snap->codes.begin() + 6, snap->codes.begin() + 9),
            (std::vector<uint8_t>{0, 255, 127}));
  // NaN is ignored for min/max and codes 0.
  EXPECT_EQ(snap->mins[3], -1.0f);
  // Row {nan, 2, -1} spans -1 to 2, a range of 3; code 9 is its NaN and code 11 is its -1, which
  // equals the min, so both are 0.
  EXPECT_EQ(snap->scales[3], 3.0f / 255.0f);
  EXPECT_EQ(snap->codes[9], 0);
  EXPECT_EQ(snap->codes[11], 0);
  // All NaN: min +inf, floor step.
  EXPECT_EQ(snap->mins[4], std::numeric_limits<float>::infinity());
  EXPECT_EQ(snap->scales[4], 1.1920929e-7f);

  // Decoding is code * scale + min for each entry, and row 2's min is 0.
  const auto row = snap->decompress_vector(2).value();
  const float scale = snap->scales[2];
  EXPECT_EQ(row, (std::vector<float>{0.0f * scale + 0.0f, 255.0f * scale + 0.0f, 127.0f * scale}));
  // Index 5 equals the row count, the first index past the end.
  EXPECT_EQ(snap->decompress_vector(5).error().message, "quant index out of range");
  EXPECT_TRUE(nyvalo::index::dense::quant_codec::check_snapshot(*snap));
}

// Each case shortens one list or zeroes the dimension; every other field matches the good
// snapshot.
TEST(QuantSnapshot, DecodedListsAreCheckedBeforeAnyRead) {
  const QuantVectorSnapshot good{.dim = 2, .ids = {1, 2}, .mins = {0, 1}, .scales = {1, 1},
                                 .codes = {1, 2, 3, 4}};
  EXPECT_TRUE(nyvalo::index::dense::quant_codec::check_snapshot(good));
  struct Case {
    const char* name;
    QuantVectorSnapshot snap;
  };
  const Case cases[] = {
      {"short mins", {.dim = 2, .ids = {1, 2}, .mins = {0}, .scales = {1, 1}, .codes = {1, 2, 3, 4}}},
      {"short scales", {.dim = 2, .ids = {1, 2}, .mins = {0, 1}, .scales = {1}, .codes = {1, 2, 3, 4}}},
      {"short codes", {.dim = 2, .ids = {1, 2}, .mins = {0, 1}, .scales = {1, 1}, .codes = {1, 2, 3}}},
      {"zero dim", {.dim = 0, .ids = {1}, .mins = {0}, .scales = {1}, .codes = {}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(nyvalo::index::dense::quant_codec::check_snapshot(c.snap)) << c.name;
  }
  // Entries past the last row are never read: such a snapshot is usable as stored.
  const QuantVectorSnapshot surplus{.dim = 2, .ids = {1, 2}, .mins = {0, 1, 9}, .scales = {1, 1, 9},
                                    .codes = {1, 2, 3, 4, 5}};
  EXPECT_TRUE(nyvalo::index::dense::quant_codec::check_snapshot(surplus));
  // Row 1 holds codes 3 and 4 with min 1 and scale 1, so it decodes to {4, 5}, and the fifth code
  // is never read.
  EXPECT_EQ(surplus.decompress_vector(1).value(), (std::vector<float>{4, 5}));
  EXPECT_EQ(surplus.decompress_vector(2).error().message, "quant index out of range");
  // Decompression itself never reads a missing min or scale.
  EXPECT_EQ(cases[0].snap.decompress_vector(1).error().message, "quant index out of range");
  EXPECT_EQ(cases[1].snap.decompress_vector(1).error().message, "quant index out of range");
  EXPECT_TRUE(cases[0].snap.decompress_vector(0));
}

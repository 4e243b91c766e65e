#include "index/sparse/bm25_nbm3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "index/sparse/bm25_batch.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/le_bytes.h"
#include "index_file_fixtures.h"
#include "nbm3_fixtures.h"

namespace nyvalo::index::sparse {
namespace {

using testing::Posting;
using testing::snapshot_of;

std::vector<uint8_t> encoded(const Bm25Snapshot& snapshot) {
  auto image = encode_nbm3(snapshot);
  EXPECT_TRUE(image.has_value()) << image.error().message;
  return image.value_or(std::vector<uint8_t>{});
}

// The same image as a version-2 file (no checksum trailer), whose damage only its structure shows.
std::vector<uint8_t> unchecked(std::vector<uint8_t> image) {
  image.resize(image.size() - kNbm3ChecksumBytes);
  image[4] = kNbm3VersionUnchecked;
  return image;
}

// The checksum trailer of a version-3 image.
void append_checksum(std::vector<uint8_t>& image) { le::append<uint64_t>(image, base::checksum64(image)); }

// Offset of the first block header of the only term of a one-term image.
uint64_t first_block_of_single_term(const std::vector<uint8_t>& image) {
  auto meta = Bm25Nbm3Meta::parse(image);
  return meta->postings_start + meta->entries.at(0).postings_offset + nbm3::kRecordHeaderBytes;
}

// An image read straight into an index gives the index of its snapshot (documents, lengths,
// counts, every term's postings and frequency), and is refused with the snapshot's error.
void expect_index_agrees(const std::vector<uint8_t>& image) {
  auto snapshot = snapshot_from_nbm3(image);
  auto index = index_from_nbm3(image);
  ASSERT_EQ(index.has_value(), snapshot.has_value());
  if (!snapshot) {
    EXPECT_EQ(index.error().message, snapshot.error().message);
    return;
  }
  const Bm25Index expected = Bm25Index::from_snapshot(*snapshot);
  EXPECT_EQ(index->doc_ids, expected.doc_ids);
  EXPECT_EQ(index->doc_lengths, expected.doc_lengths);
  EXPECT_EQ(index->total_tokens, expected.total_tokens);
  EXPECT_EQ(index->doc_count, expected.doc_count);
  EXPECT_EQ(std::memcmp(&index->avg_doc_len, &expected.avg_doc_len, sizeof(float)), 0);
  EXPECT_TRUE(index->in_id_order);
  EXPECT_EQ(index->terms.size(), expected.terms.size());
  EXPECT_EQ(index->snapshot(), expected.snapshot());
}

// Snapshot equality up to what the file keeps: documents without tokens have no length entry.
void expect_round_trip(const Bm25Snapshot& original) {
  expect_index_agrees(encoded(original));
  auto decoded = snapshot_from_nbm3(encoded(original));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->doc_count, original.doc_count);
  EXPECT_EQ(std::memcmp(&decoded->avg_doc_len, &original.avg_doc_len, sizeof(float)), 0);
  EXPECT_EQ(decoded->doc_freq, original.doc_freq);
  ASSERT_EQ(decoded->postings.size(), original.postings.size());
  for (const auto& [term, list] : original.postings) {
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (size_t i = 0; i < list.size(); ++i) expected.emplace_back(list.ids[i], list.freqs[i]);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const PostingList& got = decoded->postings.at(term);
    ASSERT_EQ(got.size(), expected.size()) << term;
    EXPECT_TRUE(got.sorted);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got.ids[i], expected[i].first) << term << " #" << i;
      EXPECT_EQ(got.freqs[i], expected[i].second) << term << " #" << i;
    }
  }
  DocLengthMap expected_lengths;
  for (const auto& [id, length] : original.doc_lengths) {
    if (length > 0) expected_lengths[id] = length;
  }
  EXPECT_EQ(decoded->doc_lengths, expected_lengths);
}

TEST(Nbm3FileTest, WorkedBlockMatchesTheLayoutByteForByte) {
  const auto snapshot = snapshot_of({{"t", {{3, 1}, {5, 2}, {12, 1}}}}, 3, 4.0f / 3.0f);
  const auto image = encoded(snapshot);

  std::vector<uint8_t> expected;
  le::append_bytes(expected, "NBM3");
  le::append<uint8_t>(expected, 3);
  le::append_bytes(expected, std::string_view("\0\0\0", 3));
  le::append<uint32_t>(expected, 3);
  le::append<float>(expected, 4.0f / 3.0f);
  le::append<uint32_t>(expected, 1);
  le::append<uint16_t>(expected, 1);  // dictionary entry
  le::append_bytes(expected, "t");
  le::append<uint32_t>(expected, 3);
  le::append<uint32_t>(expected, 0);
  le::append<uint32_t>(expected, 8 + 25 + 2 + 3);
  le::append<uint32_t>(expected, 3);  // record: n, block_count
  le::append<uint32_t>(expected, 1);
  le::append<uint64_t>(expected, 12);  // block header
  le::append<uint32_t>(expected, 3);
  const float avg = 4.0f / 3.0f;
  le::append<float>(expected, std::max(nbm3::tf_bound(1, avg), nbm3::tf_bound(2, avg)));
  le::append<uint8_t>(expected, 3);
  le::append<uint32_t>(expected, 2);
  le::append<uint32_t>(expected, 3);
  for (uint8_t b : {0xD3, 0x01, 0x00, 0x01, 0x00}) expected.push_back(b);
  append_checksum(expected);
  EXPECT_EQ(image, expected);

  // A frequency of 300 is coded as 0xAB 0x02; a posting of document 0 alone packs nothing.
  const auto big_tf = encoded(snapshot_of({{"t", {{7, 300}}}}, 1, 300.0f));
  const uint64_t block = first_block_of_single_term(big_tf);
  EXPECT_EQ(big_tf[block + 16], 3);                    // width of delta 7
  EXPECT_EQ(le::load<uint32_t>(&big_tf[block + 21]), 2u);  // tf_len
  EXPECT_EQ(big_tf[block + 25 + 1], 0xAB);
  EXPECT_EQ(big_tf[block + 25 + 2], 0x02);
  const auto doc_zero = encoded(snapshot_of({{"t", {{0, 1}}}}, 1, 1.0f));
  const uint64_t zero_block = first_block_of_single_term(doc_zero);
  EXPECT_EQ(doc_zero[zero_block + 16], 0);
  EXPECT_EQ(le::load<uint32_t>(&doc_zero[zero_block + 17]), 0u);
}

TEST(Nbm3FileTest, TwoTermFileMatchesTheLayoutByteForByte) {
  // "b" comes after "a" in the dictionary, and the list of "a" is written in id order.
  auto snapshot = snapshot_of({{"b", {{7, 1}}}, {"a", {{300, 1}, {2, 3}}}}, 5, 0.5f);
  snapshot.doc_freq.erase("a");  // written as the posting count
  const auto image = encoded(snapshot);

  const std::vector<uint8_t> expected = {
      'N', 'B', 'M', '3', 3, 0, 0, 0,  // magic, version, zero bytes
      5, 0, 0, 0,                      // doc_count
      0x00, 0x00, 0x00, 0x3F,          // avg_doc_len 0.5
      2, 0, 0, 0,                      // term_count
      1, 0, 'a', 2, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0,   // "a": doc_freq 2, offset 0, 38 bytes
      1, 0, 'b', 1, 0, 0, 0, 38, 0, 0, 0, 35, 0, 0, 0,  // "b": doc_freq 1, offset 38, 35 bytes
      // "a": n 2, one block: last id 300, count 2, bound s(3) (A taken as 1.0), width 9 for
      // deltas 2 and 298, three packed bytes, two codes (tf 3 and 1).
      2, 0, 0, 0, 1, 0, 0, 0,
      0x2C, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9, 3, 0, 0, 0, 2, 0, 0, 0,
      0x02, 0x54, 0x02, 0x02, 0x00,
      // "b": n 1, one block: last id 7, count 1, bound s(1), width 3, one packed byte, one code.
      1, 0, 0, 0, 1, 0, 0, 0,
      7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 1, 0, 0, 0,
      0x07, 0x00};
  ASSERT_EQ(image.size(), expected.size() + kNbm3ChecksumBytes);
  // The bounds, by the block-bound formula with A = 1.0 (the stored 0.5 is below 1.0).
  const auto s = [](float tf) { return (tf * 2.2f) / (((tf * 0.75f) / 1.0f + 0.25f) * 1.2f + tf); };
  auto with_bounds = expected;
  const float a_bound = s(3.0f);
  const float b_bound = s(1.0f);
  std::memcpy(&with_bounds[50 + 8 + 12], &a_bound, 4);
  std::memcpy(&with_bounds[50 + 38 + 8 + 12], &b_bound, 4);
  append_checksum(with_bounds);
  EXPECT_EQ(image, with_bounds);
}

TEST(Nbm3FileTest, EmptySnapshotIsTheBareHeader) {
  Bm25Snapshot empty;
  empty.doc_count = 4;
  empty.avg_doc_len = 0.0f;
  const auto image = encoded(empty);
  ASSERT_EQ(image.size(), 20u + kNbm3ChecksumBytes);
  auto meta = Bm25Nbm3Meta::parse(image);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->entries.empty());
  EXPECT_EQ(meta->postings_start, 20u);
  auto decoded = snapshot_from_nbm3(image);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->doc_count, 4u);
  EXPECT_TRUE(decoded->postings.empty());
}

TEST(Nbm3FileTest, BlocksHoldAtMost128PostingsAndWidthCoversTheFirstDelta) {
  for (uint32_t n : {127u, 128u, 129u, 300u}) {
    std::vector<Posting> postings;
    for (uint32_t i = 0; i < n; ++i) postings.push_back({1000 + i, 1});
    const auto image = encoded(snapshot_of({{"t", postings}}, n, 1.0f));
    const uint64_t block = first_block_of_single_term(image);
    EXPECT_EQ(le::load<uint32_t>(&image[block - 4]), (n + 127) / 128) << n;
    EXPECT_EQ(le::load<uint32_t>(&image[block + 8]), std::min(n, 128u)) << n;
    EXPECT_EQ(image[block + 16], 10) << n;  // the first delta, 1000, needs 10 bits
    if (n > 128) {
      const uint64_t second = block + 25 + le::load<uint32_t>(&image[block + 17]) +
                              le::load<uint32_t>(&image[block + 21]);
      EXPECT_EQ(le::load<uint64_t>(&image[second]), 1000u + std::min(n, 256u) - 1);
      EXPECT_EQ(le::load<uint32_t>(&image[second + 8]), std::min(n - 128, 128u));
      EXPECT_EQ(image[second + 16], 1) << n;  // all deltas 1
    }
  }
}

TEST(Nbm3FileTest, EveryDeltaWidthRoundTrips) {
  std::mt19937_64 rng(5);
  for (unsigned width = 0; width <= 32; ++width) {
    const uint64_t largest = width == 0 ? 0 : (uint64_t{1} << width) - 1;
    std::vector<Posting> postings;
    uint64_t id = largest;  // the first delta has exactly `width` bits
    for (int i = 0; i < 128 + 37; ++i) {
      postings.push_back({id, static_cast<uint32_t>(1 + rng() % 3)});
      id += width == 0 ? 0 : rng() % (largest + 1);
    }
    const auto snapshot = snapshot_of({{"t", postings}}, 200, 2.0f);
    const auto image = encoded(snapshot);
    EXPECT_EQ(image[first_block_of_single_term(image) + 16], width);
    expect_round_trip(snapshot);
  }
}

TEST(Nbm3FileTest, RoundTripsSnapshots) {
  std::mt19937_64 rng(7);
  std::map<std::string, std::vector<Posting>> lists;
  for (int t = 0; t < 40; ++t) {
    std::vector<Posting> postings;
    const int n = 1 + static_cast<int>(rng() % 400);
    uint64_t id = rng() % 50;
    for (int i = 0; i < n; ++i) {
      id += 1 + rng() % 30;
      const uint32_t tf = rng() % 10 == 0 ? static_cast<uint32_t>(rng() % 100000) + 1 : 1 + rng() % 4;
      postings.push_back({id, tf});
    }
    if (t % 5 == 0) std::reverse(postings.begin(), postings.end());  // written sorted
    lists["term" + std::to_string(t)] = postings;
  }
  // Ids of 2^32 and more, with a jump of more than 2^32 between two blocks.
  std::vector<Posting> wide;
  for (uint64_t i = 0; i < 128; ++i) wide.push_back({(uint64_t{1} << 32) - 64 + i, 2});
  for (uint64_t i = 0; i < 200; ++i) wide.push_back({(uint64_t{5} << 40) + i * 0xFFFFFFFFull, 1});
  lists["wide"] = wide;
  lists["maxtf"] = {{1000000000, 0xFFFFFFFFu}, {1000000001, 0}};
  auto snapshot = snapshot_of(lists, 5000, 12.5f);
  snapshot.doc_lengths[99999] = 0;  // a document without tokens
  snapshot.doc_freq["term3"] = 1;   // doc_freq is stored as given
  snapshot.doc_freq.erase("term4"); // and written as n when missing
  auto decoded_missing = snapshot_from_nbm3(encoded(snapshot));
  ASSERT_TRUE(decoded_missing.has_value());
  EXPECT_EQ(decoded_missing->doc_freq.at("term4"), snapshot.postings.at("term4").size());
  snapshot.doc_freq["term4"] = static_cast<uint32_t>(snapshot.postings.at("term4").size());
  // "maxtf": tf 0 is written as code 0 and reads back as 1.
  auto decoded = snapshot_from_nbm3(encoded(snapshot));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->postings.at("maxtf").freqs, (std::vector<uint32_t>{0xFFFFFFFFu, 1}));
  EXPECT_EQ(decoded->doc_lengths.at(1000000000), 0xFFFFFFFFu);
  snapshot.postings["maxtf"].freqs[1] = 1;
  snapshot.doc_lengths[1000000001] = 1;
  expect_round_trip(snapshot);
}

// Ids that all have a length (a table's ids read back whole) and ids with a gap give the same
// index as the snapshot: their ordinals are the ids' places among those with a length.
TEST(Nbm3FileTest, IdsBackToBackAndWithAGapGiveTheSnapshotsIndex) {
  for (const uint64_t gap : {uint64_t{0}, uint64_t{15}, uint64_t{40}}) {
    SCOPED_TRACE(gap);
    std::map<std::string, std::vector<Posting>> lists;
    for (int t = 0; t < 300; ++t) {
      std::vector<Posting> postings;
      for (uint64_t id = 10 + static_cast<uint64_t>(t % 7); id < 60; id += 1 + static_cast<uint64_t>(t % 3)) {
        if (id != gap) postings.push_back({id, 1 + static_cast<uint32_t>(t % 4)});
      }
      lists["t" + std::to_string(t)] = std::move(postings);
    }
    expect_round_trip(snapshot_of(lists, 50, 3.0f));
  }
}

// Files of many terms decode on several threads: the snapshot is the one written whether the
// documents' ids lie close together or far apart, and lengths saturate as one thread sums them.
// A file damaged in two terms reports the fault of the one that comes first in the file.
TEST(Nbm3FileTest, FilesOfManyTermsDecodeAsWrittenAndReportTheirFirstFault) {
  struct Case {
    const char* what;
    uint64_t (*id_of)(uint64_t);
    uint32_t tf_of_document_1;
  };
  const Case cases[] = {
      {"ids close together", [](uint64_t i) { return 7 + i; }, 3},
      {"ids far apart", [](uint64_t i) { return (uint64_t{1} << 33) + i * 100003; }, 3},
      {"a length past 32 bits", [](uint64_t i) { return i; }, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(11);
    std::map<std::string, std::vector<Posting>> lists;
    for (int t = 0; t < 300; ++t) {
      std::vector<Posting> postings{{c.id_of(1), c.tf_of_document_1}};
      for (uint64_t i = 2; i < 2000; i += 1 + rng() % 40) postings.push_back({c.id_of(i), 1 + static_cast<uint32_t>(rng() % 5)});
      lists["term" + std::to_string(t)] = std::move(postings);
    }
    auto snapshot = snapshot_of(lists, 2000, 9.5f);
    const uint64_t summed = uint64_t{c.tf_of_document_1} * 300;
    snapshot.doc_lengths[c.id_of(1)] = static_cast<uint32_t>(std::min<uint64_t>(summed, 0xFFFFFFFFu));
    expect_round_trip(snapshot);
  }

  std::map<std::string, std::vector<Posting>> lists;
  for (int t = 0; t < 300; ++t) lists["t" + std::to_string(1000 + t)] = {{1, 1}, {5, 2}};
  const auto image = unchecked(encoded(snapshot_of(lists, 5, 1.5f)));
  const auto meta = Bm25Nbm3Meta::parse(image).value();
  const auto block_of = [&](size_t term) {
    return meta.postings_start + meta.entries.at(term).postings_offset + nbm3::kRecordHeaderBytes;
  };
  auto damaged = image;
  damaged[block_of(250) + 8] = 0;                    // a block count of 0 late in the file
  damaged[meta.entries.at(40).term_offset] = 0xFF;   // a term that is not UTF-8 earlier
  auto decoded = snapshot_from_nbm3(damaged);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message.substr(0, 17), "invalid NBM3 term");
  expect_index_agrees(damaged);
  damaged[meta.entries.at(40).term_offset] = image[meta.entries.at(40).term_offset];
  decoded = snapshot_from_nbm3(damaged);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "invalid NBM3 block count 0 (expected 1 to 128)");
  expect_index_agrees(damaged);
}

// A dictionary that names one term twice (no file this system writes does) reads as the
// snapshot reads it: the later entry's postings, every entry's postings in the lengths.
TEST(Nbm3FileTest, ATermNamedTwiceReadsIntoAnIndexAsIntoASnapshot) {
  std::map<std::string, std::vector<Posting>> lists;
  for (int t = 0; t < 100; ++t) lists["t" + std::to_string(100 + t)] = {{uint64_t(t), 1}, {200, 2}};
  std::vector<uint8_t> image = unchecked(encoded(snapshot_of(lists, 101, 2.0f)));
  const auto meta = Bm25Nbm3Meta::parse(image).value();
  image[meta.entries.at(70).term_offset + 3] = image[meta.entries.at(69).term_offset + 3];
  ASSERT_TRUE(snapshot_from_nbm3(image).has_value());
  expect_index_agrees(image);
}

// An index is written without copying it into a snapshot; the bytes are those of its snapshot,
// also for lists out of id order and repeated ids.
TEST(Nbm3FileTest, IndexImageEqualsItsSnapshotImage) {
  Bm25Index index;
  index.add_document(30, "red fox red");
  index.add_document(10, "red dog");
  index.add_document(20, "");
  index.add_document(10, "blue fox");
  auto direct = encode_nbm3(index);
  auto via_snapshot = encode_nbm3(index.snapshot());
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(via_snapshot.has_value());
  EXPECT_EQ(*direct, *via_snapshot);
}

TEST(Nbm3FileTest, OverLongTermsAreCutAndTheDictionaryStaysInStoredByteOrder) {
  // "a" x 65535 fits; "a" x 65534 + a three-byte character is cut before the character, so its
  // stored bytes sort before those of the first term although the whole term sorts after it.
  const std::string fits(65535, 'a');
  const std::string cut = std::string(65534, 'a') + "\xE1\x9E\x80";
  const auto image = encoded(snapshot_of({{fits, {{1, 1}}}, {cut, {{2, 1}}}, {"b", {{3, 1}}}}, 3, 1.0f));
  auto meta = Bm25Nbm3Meta::parse(image);
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  std::vector<std::string_view> stored;
  for (const auto& entry : meta->entries) stored.push_back(entry.term(image));
  EXPECT_EQ(stored, (std::vector<std::string_view>{cut.substr(0, 65534), fits, "b"}));
  auto decoded = snapshot_from_nbm3(image);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->postings.at(cut.substr(0, 65534)).ids, std::vector<uint64_t>{2});
  EXPECT_EQ(decoded->postings.at(fits).ids, std::vector<uint64_t>{1});
}

TEST(Nbm3FileTest, RefusesIdsTooFarApartWithinOneBlock) {
  auto refused = encode_nbm3(snapshot_of({{"t", {{1, 1}, {(uint64_t{1} << 32) + 1, 1}}}}, 2, 1.0f));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("2^32 or more apart"), std::string::npos) << refused.error().message;
  // One less fits.
  expect_round_trip(snapshot_of({{"t", {{1, 1}, {uint64_t{1} << 32, 1}}}}, 2, 1.0f));
  testing::ScratchDir dir("nyvalo_nbm3_refuse");
  EXPECT_FALSE(write_nbm3_file(dir.path / "x.bm25.bin",
                               snapshot_of({{"t", {{1, 1}, {(uint64_t{1} << 33), 1}}}}, 2, 1.0f))
                   .has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "x.bm25.bin"));
}

TEST(Nbm3FileTest, VersionAndMagicChecks) {
  testing::ScratchDir dir("nyvalo_nbm3_version");
  auto image = encoded(snapshot_of({{"a", {{1, 1}}}}, 1, 1.0f));
  image[4] = 1;
  auto refused = Bm25Nbm3Meta::parse(image);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unsupported NBM3 version 1 (expected 3)");
  EXPECT_EQ(snapshot_from_nbm3(image).error().message, "unsupported NBM3 version 1 (expected 3)");
  {
    std::ofstream(dir.path / "v1.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 5);
    std::ofstream(dir.path / "magic.bin", std::ios::binary).write("NBM3", 4);
    std::ofstream(dir.path / "other.bin", std::ios::binary).write("NLEX\x02", 5);
  }
  EXPECT_EQ(read_nbm3_version(dir.path / "v1.bin"), std::optional<uint8_t>(1));
  EXPECT_EQ(read_nbm3_version(dir.path / "magic.bin"), std::nullopt);
  EXPECT_EQ(read_nbm3_version(dir.path / "other.bin"), std::nullopt);
  EXPECT_EQ(read_nbm3_version(dir.path / "missing.bin"), std::nullopt);
  EXPECT_EQ(Bm25Nbm3Meta::parse(testing::bytes_of("NBM3")).error().message, "invalid NBM3 magic");
}

// A version-3 file carries the checksum of its bytes: any byte changed, or the file cut, is
// refused before anything is read from it; a version-2 file (no trailer) still reads.
TEST(Nbm3FileTest, TheChecksumRefusesAnyChangedByteAndOlderFilesStillRead) {
  const auto snapshot = snapshot_of({{"alpha", {{1, 1}, {4, 2}}}, {"beta", {{2, 3}}}}, 9, 2.0f);
  const auto image = encoded(snapshot);
  for (size_t at = 5; at < image.size(); ++at) {
    auto damaged = image;
    damaged[at] ^= 0x10;
    EXPECT_EQ(Bm25Nbm3Meta::parse(damaged).error().message, "NBM3 checksum does not match its contents") << at;
  }
  auto cut = image;
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(Bm25Nbm3Meta::parse(cut));
  const auto older = unchecked(image);
  auto decoded = snapshot_from_nbm3(older);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, *snapshot_from_nbm3(image));
}

TEST(Nbm3FileTest, TruncatedImagesFailWithTheirSection) {
  auto snapshot = snapshot_of({{"alpha", {{1, 1}, {4, 2}}}, {"beta", {{2, 3}}}, {"gamma", {{9, 1}}}}, 9, 2.0f);
  const auto image = unchecked(encoded(snapshot));
  const size_t postings_start = Bm25Nbm3Meta::parse(image)->postings_start;
  for (size_t cut = 20; cut < image.size(); ++cut) {
    const std::vector<uint8_t> part(image.begin(), image.begin() + cut);
    auto meta = Bm25Nbm3Meta::parse(part);
    auto decoded = snapshot_from_nbm3(part);
    ASSERT_FALSE(decoded.has_value()) << cut;
    // Without a checksum, the dictionary's records reaching past the end show the cut.
    ASSERT_FALSE(meta.has_value()) << cut;
    if (cut < postings_start) {
      EXPECT_TRUE(meta.error().message == "truncated NBM3 dict" || meta.error().message == "truncated NBM3 dict entry")
          << meta.error().message;
    } else {
      EXPECT_EQ(meta.error().message, "truncated NBM3 postings") << cut;
      EXPECT_EQ(decoded.error().message, "truncated NBM3 postings") << cut;
    }
  }
}

TEST(Nbm3FileTest, DamagedBlocksAreRefusedWithoutOverreading) {
  const auto image = unchecked(encoded(snapshot_of({{"t", {{3, 1}, {5, 200}, {12, 1}}}}, 3, 1.0f)));
  const uint64_t block = first_block_of_single_term(image);
  struct Case {
    const char* what;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"count 129", block + 8, {129, 0, 0, 0}, "invalid NBM3 block count 129 (expected 1 to 128)"},
      {"count 0", block + 8, {0, 0, 0, 0}, "invalid NBM3 block count 0 (expected 1 to 128)"},
      {"width 33", block + 16, {33}, "invalid NBM3 block width 33 (expected 0 to 32)"},
      {"codes too short", block + 21, {2, 0, 0, 0}, "truncated NBM3 term frequencies"},
      {"varint past tf_len", block + 25 + 2 + 3, {0x80}, "truncated NBM3 term frequencies"},
      {"term not UTF-8", 22, {0xFF}, "invalid NBM3 term: invalid utf-8 sequence of 1 bytes from index 0"},
      {"huge n and block_count", block - 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "truncated NBM3 block header"},
      {"record past the end", 31, {0xFF, 0xFF}, "truncated NBM3 postings"},
      {"huge term_count", 16, {0xFF, 0xFF, 0xFF, 0x7F}, "truncated NBM3 dict"},  // or "... dict entry"
  };
  for (const auto& c : cases) {
    auto damaged = image;
    std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + static_cast<ptrdiff_t>(c.offset));
    auto decoded = snapshot_from_nbm3(damaged);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error().message.substr(0, c.error.size()), c.error) << c.what;
  }

  // A short packed length reads the missing bits as zero.
  auto short_packed = image;
  short_packed[block + 17] = 1;  // packed_len 2 -> 1: the third delta loses its high bits
  short_packed.erase(short_packed.begin() + static_cast<ptrdiff_t>(block + 25 + 1));
  short_packed[31] -= 1;  // the dictionary's record length follows the record
  auto meta = Bm25Nbm3Meta::parse(short_packed);
  ASSERT_TRUE(meta.has_value());
  auto decoded = snapshot_from_nbm3(short_packed);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // Ids are anchored on the stored last id 12: deltas 3, 2, 7 become 3, 2, 3 -> 7, 9, 12.
  EXPECT_EQ(decoded->postings.at("t").ids, (std::vector<uint64_t>{7, 9, 12}));
}

TEST(Nbm3FileTest, WritesThroughATemporaryName) {
  testing::ScratchDir dir("nyvalo_nbm3_write");
  const auto snapshot = snapshot_of({{"a", {{1, 1}}}}, 1, 1.0f);
  const auto target = dir.path / "t" / "indexes" / "seg_00001.bm25.bin";
  ASSERT_TRUE(write_nbm3_file(target, snapshot).has_value());
  EXPECT_EQ(testing::read_file(target), encoded(snapshot));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "indexes" / "seg_00001.bm25.nbm3.tmp"));
  EXPECT_EQ(read_nbm3_version(target), std::optional<uint8_t>(3));
}

// A batch's files made straight from its tokens are those of the builder's snapshot of it: over
// several chunks, with ids out of order and repeated, texts without a term, and terms whose
// stored cut orders apart from the whole term.
TEST(Nbm3FileTest, BatchImagesEqualTheImagesOfTheBuildersSnapshot) {
  struct Case {
    const char* what;
    std::vector<uint64_t> ids;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases;
  {
    Case many{"many chunks", {}, {}};
    std::mt19937_64 rng(3);
    for (uint64_t i = 0; i < 9000; ++i) {
      many.ids.push_back(100 + i);
      many.texts.push_back("w" + std::to_string(rng() % 50) + " w" + std::to_string(rng() % 2000) + " own" + std::to_string(i));
    }
    cases.push_back(std::move(many));
  }
  cases.push_back({"ids out of order and repeated", {9, 3, 9, 1}, {"red fox red", "", "blue fox", "red"}});
  const std::string longer(70000, 'a');
  cases.push_back({"cut terms", {1, 2, 3}, {longer + "b", longer + "c " + longer.substr(0, 65535), "a"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string_view> texts(c.texts.begin(), c.texts.end());
    const batch::TokenizedBatch tokenized = batch::tokenize_batch(texts);
    Bm25Builder builder;
    builder.add_tokenized(c.ids, tokenized);
    const Bm25Snapshot snapshot = std::move(builder).finish();
    auto images = encode_batch_images(c.ids, tokenized);
    ASSERT_TRUE(images.has_value()) << images.error().message;
    EXPECT_EQ(images->postings, encoded(snapshot));
    EXPECT_EQ(images->lexicon, encode_lexicon(terms_from_posting_keys(snapshot.postings)));
  }
}

// Every dictionary entry may point at the same postings record: the whole-file decoder must not
// decode it once per term (memory would grow with the square of the file). Records that share
// bytes are refused once the postings decoded exceed what the postings area can hold.
TEST(Nbm3FileTest, DictionaryEntriesSharingOneRecordDoNotAmplify) {
  std::map<std::string, std::vector<Posting>> lists;
  for (uint64_t id = 1; id <= 1000; ++id) lists["big"].push_back({id, 1});
  for (int t = 0; t < 2000; ++t) {
    std::string term = "t";
    term += std::to_string(t);
    lists[term] = {{1, 1}};
  }
  std::vector<uint8_t> image = unchecked(encoded(snapshot_of(lists, 1000, 1.0f)));
  ASSERT_TRUE(snapshot_from_nbm3(image));
  const auto meta = Bm25Nbm3Meta::parse(image).value();
  const auto big = std::find_if(meta.entries.begin(), meta.entries.end(),
                                [&](const Nbm3DictEntry& e) { return e.term(image) == "big"; });
  ASSERT_NE(big, meta.entries.end());
  for (const Nbm3DictEntry& entry : meta.entries) {
    const uint64_t fields = entry.term_offset + entry.term_len;
    std::memcpy(image.data() + fields + 4, &big->postings_offset, 4);
    std::memcpy(image.data() + fields + 8, &big->postings_len, 4);
  }
  EXPECT_EQ(snapshot_from_nbm3(image).error().message, "NBM3 postings records overlap");
  expect_index_agrees(image);
}

}  // namespace
}  // namespace nyvalo::index::sparse

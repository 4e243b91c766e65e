#include "index/sparse/learned_sparse.h"
#include "base/checksum.h"
#include "base/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nyvalo::index::sparse {
namespace {

using Bytes = std::vector<uint8_t>;

SparseSnapshot sample() {
  SparseWeightedIndex index;
  index.add_document(5, {{"alpha", 0.5f}});
  index.add_document(300, {{"alpha", 1.5f}, {"beta", -2.0f}});
  index.add_document(300, {{"alpha", 2.5f}});
  SparseSnapshot snap = index.snapshot();
  snap.interner.intern("unused");  // a term without postings
  snap.doc_count = 9;
  return snap;
}

void put_u32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The trailer of a version-2 image written for `owner`: the name, its length and the checksum.
void append_trailer(Bytes& b, std::string_view owner) {
  b.insert(b.end(), owner.begin(), owner.end());
  b.push_back(static_cast<uint8_t>(owner.size()));
  b.push_back(static_cast<uint8_t>(owner.size() >> 8));
  const uint64_t sum = base::checksum64(b);
  for (int s = 0; s < 64; s += 8) b.push_back(static_cast<uint8_t>(sum >> s));
}

// The same image as a version-1 file (no trailer), whose damage only its structure shows.
Bytes unchecked(Bytes image, size_t owner_len = 0) {
  image.resize(image.size() - 10 - owner_len);
  image[4] = 1;
  return image;
}

// A file of one term "t" whose postings block is `block`.
Bytes one_term_file(const Bytes& block) {
  Bytes b = {'L', 'S', 'P', '1', 1, 0, 0, 0};
  put_u32(b, 1);
  put_u32(b, 1);
  b.push_back(1);
  b.push_back(0);
  b.push_back('t');
  put_u32(b, 0);
  put_u32(b, static_cast<uint32_t>(block.size()));
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

TEST(Lsp1Test, EncodesTheDocumentedLayout) {
  const Bytes image = encode_lsp1(sample()).value();
  const Bytes header = {'L', 'S', 'P', '1', 2, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0};
  ASSERT_GE(image.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), image.begin()));
  // Dictionary entry 0: "alpha", its block at offset 0.
  EXPECT_EQ(image[16], 5);
  EXPECT_EQ(std::string(image.begin() + 18, image.begin() + 23), "alpha");
  const size_t dict_end = 16 + (2 + 5 + 8) + (2 + 4 + 8) + (2 + 6 + 8);
  // Ids 5, 300, 300 encode as 5, 295 (0xA7 0x02) and 0.
  const Bytes alpha_block = {3, 0, 0, 0, 5, 0, 0, 0, 0x3F, 0xA7, 0x02, 0, 0, 0xC0, 0x3F,
                             0, 0, 0, 0x20, 0x40};
  ASSERT_GE(image.size(), dict_end + alpha_block.size());
  EXPECT_TRUE(std::equal(alpha_block.begin(), alpha_block.end(), image.begin() + dict_end));
  // The term without postings gets a block of count 0 only, last in the section.
  EXPECT_TRUE(std::equal(image.end() - 14, image.end() - 10, Bytes{0, 0, 0, 0}.begin()));
}

TEST(Lsp1Test, EncodesAWholeImageByteForByte) {
  // Two terms: "ab" with ids 1 and 130 (differences 1 and 129, the latter two varint bytes),
  // and the two-byte character U+00E9 with no postings (a block holding only its count).
  SparseSnapshot snap;
  snap.interner.intern("ab");
  snap.interner.intern("\xC3\xA9");
  snap.postings[0].push(1, 1.0f);
  snap.postings[0].push(130, -0.5f);
  snap.doc_count = 2;
  Bytes expected = {
      'L', 'S', 'P', '1', 2, 0, 0, 0,  // magic, version, three zero bytes
      2, 0, 0, 0,                      // doc_count
      2, 0, 0, 0,                      // term count
      2, 0, 'a', 'b', 0, 0, 0, 0, 15, 0, 0, 0,   // "ab": block at 0, 15 bytes
      2, 0, 0xC3, 0xA9, 15, 0, 0, 0, 4, 0, 0, 0,  // U+00E9: block at 15, 4 bytes
      2, 0, 0, 0,                                 // "ab": two postings
      0x01, 0x00, 0x00, 0x80, 0x3F,               // +1, 1.0
      0x81, 0x01, 0x00, 0x00, 0x00, 0xBF,         // +129, -0.5
      0, 0, 0, 0,                                 // U+00E9: no postings
  };
  append_trailer(expected, "");
  EXPECT_EQ(encode_lsp1(snap).value(), expected);
  const auto back = snapshot_from_lsp1(expected);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->postings.at(0), snap.postings.at(0));
  EXPECT_EQ(back->interner, snap.interner);
}

TEST(Lsp1Test, RoundTripKeepsTermsAndPostings) {
  SparseSnapshot snap = sample();
  snap.postings[0].ids = {300, 5, 300};  // out of order: written sorted
  snap.postings[0].weights = {1.5f, 0.5f, 2.5f};
  const auto back = snapshot_from_lsp1(encode_lsp1(snap).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->doc_count, 9u);
  EXPECT_EQ(back->interner, snap.interner);
  EXPECT_EQ(back->postings.at(0).ids, (std::vector<uint64_t>{5, 300, 300}));
  EXPECT_EQ(back->postings.at(0).weights, (std::vector<float>{0.5f, 1.5f, 2.5f}));
  EXPECT_EQ(back->postings.at(1), snap.postings.at(1));
  EXPECT_FALSE(back->postings.contains(2));  // empty lists come back absent
}

TEST(Lsp1Test, LongTermIsCutOnACharacterBoundary) {
  SparseSnapshot snap;
  std::string term(65534, 'a');
  term += "\xE1\x9E\x80";  // a three-byte character straddling byte 65535
  snap.interner.intern(term);
  snap.postings[0].push(1, 1.0f);
  const auto back = snapshot_from_lsp1(encode_lsp1(snap).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->interner.terms[0], std::string(65534, 'a'));
  EXPECT_EQ(back->postings.at(0).ids, (std::vector<uint64_t>{1}));
}

TEST(Lsp1Test, InvalidUtf8TermIsStoredAsItsValidPrefix) {
  SparseSnapshot snap;
  snap.interner.intern("ab\xFF" "cd");
  snap.interner.intern("ok");
  snap.postings[0].push(1, 1.0f);
  snap.postings[1].push(2, 2.0f);
  const auto back = snapshot_from_lsp1(encode_lsp1(snap).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->interner.terms, (std::vector<std::string>{"ab", "ok"}));
  EXPECT_EQ(back->postings.at(1).ids, (std::vector<uint64_t>{2}));
}

TEST(Lsp1Test, RepeatedTermKeepsEachEntrysPostings) {
  SparseSnapshot snap;
  snap.interner.terms = {"x", "y", "x", "z"};
  snap.postings[0].push(1, 1.0f);
  snap.postings[1].push(2, 2.0f);
  snap.postings[2].push(3, 3.0f);
  snap.postings[3].push(4, 4.0f);
  const auto back = snapshot_from_lsp1(encode_lsp1(snap).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->interner.terms, snap.interner.terms);
  EXPECT_EQ(back->postings.at(3).ids, (std::vector<uint64_t>{4}));  // z keeps its own list
  EXPECT_EQ(back->interner.ids.at("z"), 3u);
  EXPECT_EQ(back->interner.ids.at("x"), 2u);
}

// A version-2 file names its table and carries the checksum of its bytes: another table's file,
// any changed byte or a cut is refused; a version-1 file (no trailer) still reads.
TEST(Lsp1Test, TheTrailerRefusesAnotherTablesFileAndAnyChangedByte) {
  const Bytes image = encode_lsp1(sample(), "docs").value();
  ASSERT_TRUE(snapshot_from_lsp1(image, "docs"));
  ASSERT_TRUE(snapshot_from_lsp1(image));
  EXPECT_EQ(snapshot_from_lsp1(image, "other").error().message, "LSP1: written for table docs");
  for (size_t at = 5; at < image.size(); ++at) {
    Bytes damaged = image;
    damaged[at] ^= 0x04;
    EXPECT_EQ(snapshot_from_lsp1(damaged, "docs").error().message, "LSP1: checksum does not match its contents") << at;
  }
  EXPECT_FALSE(snapshot_from_lsp1(Bytes(image.begin(), image.end() - 1), "docs"));
  const auto older = snapshot_from_lsp1(unchecked(image, 4), "docs");
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(older->postings, snapshot_from_lsp1(image)->postings);
}

TEST(Lsp1Test, RejectsDamagedImages) {
  const Bytes good = unchecked(encode_lsp1(sample()).value());
  auto error_of = [](const Bytes& image) {
    const auto r = snapshot_from_lsp1(image);
    return r.has_value() ? std::string("ok") : r.error().message;
  };
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes bad_version = good;
  bad_version[4] = 3;
  Bytes invalid_term = good;
  invalid_term[18] = 0xFF;
  Bytes huge_count = {'L', 'S', 'P', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes long_term = huge_count;
  long_term[12] = 1, long_term[13] = long_term[14] = long_term[15] = 0;
  long_term.insert(long_term.end(), {0xFF, 0xFF, 'a'});
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(good.begin(), good.begin() + 11), "LSP1: file too small"},
      {Bytes(good.begin(), good.begin() + 14), "LSP1: file too small"},
      {bad_magic, "LSP1: bad magic"},
      {bad_version, "LSP1: unsupported version 3"},
      {huge_count, "LSP1: truncated dict (len)"},
      {long_term, "LSP1: truncated dict (term)"},
      {invalid_term, "LSP1: invalid utf8 term"},
      {Bytes(good.begin(), good.end() - 1), "LSP1: postings out of range"},
      {one_term_file({1, 0, 0}), "LSP1: postings count missing"},
      // Count 3, two postings present.
      {one_term_file({3, 0, 0, 0, 1, 0, 0, 0x80, 0x3F, 1, 0, 0, 0x80, 0x3F}),
       "varbyte: unexpected end"},
      // Count 0xFFFFFFFF with one posting: ends in the format's error, not an allocation.
      {one_term_file({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0x80, 0x3F}), "varbyte: unexpected end"},
      {one_term_file({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0,
                      0, 0, 0}),
       "varbyte: overflow"},
      {one_term_file({1, 0, 0, 0, 7, 0, 0}), "LSP1: postings weight missing"},
  };
  for (const auto& [image, message] : cases) EXPECT_EQ(error_of(image), message);

  // A tenth varint byte contributes its lowest bit; bytes after the last posting are ignored.
  const auto ok = snapshot_from_lsp1(one_term_file(
      {1, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0, 0x80, 0x3F,
       0xEE}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->postings.at(0).ids, (std::vector<uint64_t>{uint64_t{1} << 63}));
  // Count 0 gives no list.
  const auto none = snapshot_from_lsp1(one_term_file({0, 0, 0, 0}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->postings.empty());
}

TEST(Lsp1Test, DamagedImagesNeverReadOutOfBounds) {
  // Every cut and many single-byte changes of a small file decode or fail with a message; what
  // decodes loads into an index that can be searched.
  const Bytes whole = encode_lsp1(sample()).value();
  const auto check = [](const Bytes& image) {
    auto snap = snapshot_from_lsp1(image);
    if (!snap) {
      EXPECT_FALSE(snap.error().message.empty());
      return;
    }
    const SparseWeightedIndex index = SparseWeightedIndex::from_snapshot(std::move(*snap));
    SparseQuery query;
    for (uint32_t t = 0; t < index.interner.terms.size(); ++t) query.emplace_back(t, 1.0f);
    weighted_wand_topk(index.postings, query, 3, false);
  };
  for (size_t n = 0; n <= whole.size(); ++n) check({whole.begin(), whole.begin() + n});
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes image = whole;
      image[at] = value;
      check(image);
    }
  }
}

TEST(Lsp1Test, WritesThroughATemporaryFile) {
  const nyvalo::testing::ScratchDir scratch_dir("lsp1_test");
  const std::filesystem::path dir = scratch_dir.path();
  std::filesystem::remove_all(dir);
  const std::filesystem::path target = dir / "sparse.bin";
  const Status missing_dir = write_lsp1_file(target, sample());
  EXPECT_FALSE(missing_dir.has_value());  // the parent is not created
  std::filesystem::create_directories(dir);
  for (base::Durability durability : {base::Durability::kPlain, base::Durability::kDurable}) {
    ASSERT_TRUE(write_lsp1_file(target, sample(), durability).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "sparse.lsp1.tmp"));
    std::ifstream in(target, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(image, encode_lsp1(sample()).value());
  }
  std::filesystem::remove_all(dir);
}

// Every dictionary entry may point at the same block: the decoder must not decode it once per
// term (memory would grow with the square of the file). Blocks that share bytes are refused once
// the postings decoded exceed what the section can hold; a file that merely repeats a small block
// within that bound still decodes.
TEST(Lsp1Test, DictionaryEntriesSharingOneBlockDoNotAmplify) {
  const auto image = [](uint32_t terms, uint32_t postings) {
    Bytes block;
    put_u32(block, postings);
    for (uint32_t p = 0; p < postings; ++p) {
      block.push_back(1);  // id delta 1
      put_u32(block, 0x3F800000u);  // weight 1.0
    }
    Bytes b = {'L', 'S', 'P', '1', 1, 0, 0, 0};
    put_u32(b, 1);
    put_u32(b, terms);
    for (uint32_t t = 0; t < terms; ++t) {
      std::string term = "t";
      term += std::to_string(t);
      b.push_back(static_cast<uint8_t>(term.size()));
      b.push_back(0);
      b.insert(b.end(), term.begin(), term.end());
      put_u32(b, 0);
      put_u32(b, static_cast<uint32_t>(block.size()));
    }
    b.insert(b.end(), block.begin(), block.end());
    return b;
  };
  const Bytes amplifying = image(2000, 1000);  // 30 KB of dictionary, one 5 KB block
  EXPECT_EQ(snapshot_from_lsp1(amplifying).error().message, "LSP1: postings blocks overlap");
  const Bytes shared_once = image(1, 1000);
  ASSERT_TRUE(snapshot_from_lsp1(shared_once));
  EXPECT_EQ(snapshot_from_lsp1(shared_once)->postings.at(0).size(), 1000u);
}

}  // namespace
}  // namespace nyvalo::index::sparse

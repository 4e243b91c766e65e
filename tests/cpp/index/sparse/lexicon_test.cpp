/*
 * Tests for the BM25 lexicon file. The file is the magic "NLEX", a 4-byte little-endian term
 * count, then each term as a 2-byte little-endian length and its bytes. The tests check exact
 * encodings, length cuts that stay on UTF-8 character boundaries, and parse errors with their
 * messages. They also check that damaged images never yield views outside the buffer, that lookups
 * are byte-exact, that ownership is judged by key or recorded layout, and that file writes go
 * through a temporary name.
 */
#include "index/sparse/bm25_lexicon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "index_file_fixtures.h"

namespace nyvalo::index::sparse {
namespace {

using testing::bytes_of;

TEST(LexiconTest, EncodesTheExactLayout) {
  EXPECT_EQ(encode_lexicon({}), bytes_of(std::string("NLEX\0\0\0\0", 8)));
  EXPECT_EQ(encode_lexicon({"a", "bc"}), bytes_of(std::string("NLEX\x02\0\0\0\x01\0a\x02\0bc", 15)));
}

// A term longer than 65535 bytes, the 2-byte length field's maximum, is cut to exactly 65535. The
// length bytes then read 0xFF 0xFF.
TEST(LexiconTest, LongTermsAreCutToTheLengthField) {
  const std::string ascii(70000, 'x');
  const auto image = encode_lexicon({ascii});
  ASSERT_EQ(image.size(), 8u + 2 + 65535);
  EXPECT_EQ(image[8], 0xFF);
  EXPECT_EQ(image[9], 0xFF);
  auto view = Bm25LexiconView::parse(image);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->terms.at(0), ascii.substr(0, 65535));

  // A cut never splits a character, so the file reads back.
  std::string khmer = "a";
  while (khmer.size() < 70000) khmer += "\xE1\x9E\x80";
  // This term is one ASCII byte followed by 3-byte characters. The longest whole-character prefix
  // within 65535 bytes is 1 + 3 × 21844 = 65533, so two bytes fewer than the field allows.
  const auto khmer_image = encode_lexicon({khmer});
  auto cut = Bm25LexiconView::parse(khmer_image);
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->terms.at(0).size(), 65533u);
}

TEST(LexiconTest, ParseRefusesDamagedImages) {
  struct Case {
    std::string image;
    std::string error;
  };
  // The cases cover a short header, a wrong magic, a count larger than the terms present, a length
  // past the end of the image, and UTF-8 faults. UTF-8 faults are reported with their length and
  // their byte index within the term.
  const std::vector<Case> cases = {
      {std::string("NLEX\0\0\0", 7), "invalid bm25 lexicon magic"},
      {std::string("NLEY\0\0\0\0", 8), "invalid bm25 lexicon magic"},
      {std::string("NLEX\x02\0\0\0\x01\0a", 11), "truncated lexicon"},
      {std::string("NLEX\x02\0\0\0\x01\0a\x01", 12), "truncated lexicon"},
      {std::string("NLEX\x01\0\0\0\x05\0abc", 13), "truncated lexicon term"},
      {std::string("NLEX\xFF\xFF\xFF\xFF", 8), "truncated lexicon"},  // huge count, no bytes
      {std::string("NLEX\x01\0\0\0\x03\0a\xFFz", 13), "invalid utf-8 sequence of 1 bytes from index 1"},
      {std::string("NLEX\x01\0\0\0\x03\0\xE1\x9E\x41", 13), "invalid utf-8 sequence of 2 bytes from index 0"},
      {std::string("NLEX\x01\0\0\0\x03\0a\xE1\x9E", 13), "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto view = Bm25LexiconView::parse(bytes_of(c.image));
    ASSERT_FALSE(view.has_value()) << c.error;
    EXPECT_EQ(view.error().message, c.error);
  }
}

TEST(LexiconTest, DamagedImagesNeverReadOutOfBounds) {
  // Every cut and many single-byte changes of a small lexicon either parse or fail cleanly, and
  // a parsed view only holds slices of the image.
  const auto whole = encode_lexicon({"a", "ab", "\xC3\xA9t\xC3\xA9", ""});
  // Each term view must point inside the image, which shows the view slices the buffer rather than
  // owning copies. The lookup runs only to exercise it on whatever parsed.
  const auto check = [](const std::vector<uint8_t>& image) {
    auto view = Bm25LexiconView::parse(image);
    if (!view) return;
    const auto* begin = reinterpret_cast<const char*>(image.data());
    for (const auto term : view->terms) {
      EXPECT_GE(term.data(), begin);
      EXPECT_LE(term.data() + term.size(), begin + image.size());
    }
    view->contains_term("ab");
  };
  // Every prefix of the image is tried, from empty to whole.
  for (size_t n = 0; n <= whole.size(); ++n) check({whole.begin(), whole.begin() + n});
  // Changes start at byte 4, leaving the magic intact, so the count, length and term bytes are
  // each replaced with values that hit UTF-8 lead, continuation and boundary cases.
  for (size_t at = 4; at < whole.size(); ++at) {
    for (const uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xC3, 0xFF}) {
      auto image = whole;
      image[at] = value;
      check(image);
    }
  }
}

// Bytes after the last declared term are ignored. Lookup compares raw bytes, so "B" does not match
// "b" and prefixes do not match.
TEST(LexiconTest, ParseIgnoresTrailingBytesAndLooksUpByBytes) {
  auto image = encode_lexicon({"a", "ab", "b"});
  image.push_back('!');
  auto view = Bm25LexiconView::parse(image);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->terms.size(), 3u);
  EXPECT_TRUE(view->contains_term("ab"));
  EXPECT_TRUE(view->contains_term("b"));
  EXPECT_FALSE(view->contains_term("B"));
  EXPECT_FALSE(view->contains_term("abc"));

  const auto empty_image = encode_lexicon({});
  auto empty = Bm25LexiconView::parse(empty_image);
  ASSERT_TRUE(empty.has_value());
  // A lexicon with no terms contains nothing, not even the empty string.
  EXPECT_FALSE(empty->contains_term(""));
  EXPECT_FALSE(empty->contains_term("a"));
}

// The lexicon built from a builder's postings holds each term once, sorted bytewise with the digit
// first. The terms come out lowercase, so "Zeta" is only found as "zeta".
TEST(LexiconTest, ASegmentsSnapshotTermsMakeItsLexicon) {
  Bm25Builder builder;
  builder.add(1, "Zeta alpha 9lives");
  builder.add(2, "alpha alphabet");
  const Bm25Snapshot snapshot = std::move(builder).finish();
  const auto image = encode_lexicon(terms_from_posting_keys(snapshot.postings));
  auto view = Bm25LexiconView::parse(image);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(view->terms, (std::vector<std::string_view>{"9lives", "alpha", "alphabet", "zeta"}));
  for (const auto term : {"9lives", "alpha", "alphabet", "zeta"}) EXPECT_TRUE(view->contains_term(term));
  EXPECT_FALSE(view->contains_term("Zeta"));
}

// A keyed image is its owner's alone; an unkeyed one is taken as anyone's only where the owner's
// entry records no keyed layout (files of builds before keying), never where it does.
TEST(LexiconTest, AnImageIsItsOwnersByItsKeyOrItsEntrysLayout) {
  // `keyed_recorded` says whether the owner's entry records the keyed layout, and `written_for` is
  // the expected answer.
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string_view owner;
    bool keyed_recorded;
    bool written_for;
  };
  const std::vector<std::string> terms = {"alpha", "beta"};
  // A keyed image is accepted only for its own key, whatever is recorded. An unkeyed image is
  // accepted only when no keyed layout is recorded.
  const Case cases[] = {
      {"keyed, its owner", encode_lexicon(terms, "t/seg_1"), "t/seg_1", true, true},
      {"keyed, its owner, no layout recorded", encode_lexicon(terms, "t/seg_1"), "t/seg_1", false, true},
      {"keyed, another owner", encode_lexicon(terms, "t/seg_2"), "t/seg_1", true, false},
      {"unkeyed, no layout recorded", encode_lexicon(terms), "t/seg_1", false, true},
      {"unkeyed where the keyed layout is recorded", encode_lexicon(terms), "t/seg_1", true, false},
  };
  for (const Case& c : cases) {
    auto view = Bm25LexiconView::parse(c.image);
    ASSERT_TRUE(view.has_value()) << c.what;
    EXPECT_EQ(view->written_for(c.owner, c.keyed_recorded), c.written_for) << c.what;
  }
}

// Writing creates the missing "deep" directory. Afterwards, the target holds exactly the encoded
// bytes and no temporary file remains beside it.
TEST(LexiconTest, WritesThroughATemporaryName) {
  testing::ScratchDir dir("nyvalo_lexicon_test");
  const auto target = dir.path / "deep" / "x.bm25.lex.bin";
  ASSERT_TRUE(write_lexicon_file(target, {"a", "b"}).has_value());
  EXPECT_EQ(testing::read_file(target), encode_lexicon({"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "deep" / "x.bm25.lex.lex.tmp"));

  // A rename onto a non-empty directory fails: the target stays and the temporary file goes.
  const auto blocked = dir.path / "blocked.bin";
  // Renaming onto a directory that has a child fails with EISDIR. The test then checks that the
  // directory survives and the temporary file is removed.
  std::filesystem::create_directories(blocked / "child");
  auto failed = write_lexicon_file(blocked, {"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, std::error_code(EISDIR, std::system_category()).message());
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "child"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace nyvalo::index::sparse

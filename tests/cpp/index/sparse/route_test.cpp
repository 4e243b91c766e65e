#include "index/sparse/bm25_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_file_fixtures.h"

namespace nyvalo::index::sparse {
namespace {

using testing::bytes_of;
using Segments = std::vector<uint32_t>;

std::vector<RouteTermEntry> sample_entries() {
  return {{"a", {0, 3}}, {"b", {1, 3}}, {"c", {2}}, {"d", {}}, {"e", {4, 5}}};
}

// Opens `image` both plain and with the entry index, so every lookup is checked both ways.
std::vector<Bm25RouteView> both_views(const std::vector<uint8_t>& image) {
  auto plain = Bm25RouteView::open(image);
  EXPECT_TRUE(plain.has_value());
  Bm25RouteView indexed = *plain;
  indexed.index_entries();
  return {*plain, indexed};
}

TEST(RouteTest, EncodesTheExactLayout) {
  EXPECT_EQ(encode_route({}), bytes_of(std::string("NBRT\x01\0\0\0\0\0\0\0", 12)));
  EXPECT_EQ(encode_route({{"ab", {7, 9}}}),
            bytes_of(std::string("NBRT\x01\0\0\0\x01\0\0\0"
                                 "\x02\0ab\x02\0\0\0\x07\0\0\0\x09\0\0\0",
                                 12 + 2 + 2 + 4 + 8)));
  const auto image = encode_route({{std::string(70000, 'q'), {1}}});
  ASSERT_EQ(image.size(), 12u + 2 + 65535 + 4 + 4);
  EXPECT_EQ(image[12], 0xFF);
  EXPECT_EQ(image[13], 0xFF);
}

TEST(RouteTest, MergesLexiconsInTermOrder) {
  auto entries = merge_lexicons_into_route({{0, {"b", "a"}}, {2, {"b"}}, {1, {"b", "b"}}});
  const std::vector<RouteTermEntry> expected = {{"a", {0}}, {"b", {0, 1, 2}}};
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(merge_lexicons_into_route({}).empty());
}

TEST(RouteTest, OpenChecksOnlyTheMagic) {
  auto short_image = Bm25RouteView::open(bytes_of(std::string("NBRT\x01\0\0\0\0\0\0", 11)));
  ASSERT_FALSE(short_image.has_value());
  EXPECT_EQ(short_image.error().message, "invalid NBRT magic");
  EXPECT_FALSE(Bm25RouteView::open(bytes_of(std::string("NBRX\x01\0\0\0\0\0\0\0", 12))).has_value());

  auto image = encode_route(sample_entries());
  image[4] = 2;  // a later version reads like version 1
  auto view = Bm25RouteView::open(image);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->term_count, 5u);
  EXPECT_EQ(view->find_term("e"), Segments({4, 5}));
}

TEST(RouteTest, FindsTermsAndUnitesQuerySegments) {
  const auto image = encode_route(sample_entries());
  for (const auto& view : both_views(image)) {
    EXPECT_EQ(view.find_term("a"), Segments({0, 3}));
    EXPECT_EQ(view.find_term("d"), Segments{});
    EXPECT_EQ(view.find_term("B"), std::nullopt);
    EXPECT_EQ(view.find_term("ab"), std::nullopt);
    EXPECT_EQ(view.find_term("z"), std::nullopt);
    const std::vector<std::string> query = {"b", "q", "a"};
    EXPECT_EQ(view.segments_for_query(std::span<const std::string>(query)), Segments({0, 1, 3}));
    EXPECT_EQ(view.segments_for_query(std::span<const std::string>()), Segments{});
  }
}

TEST(RouteTest, DamagedEntriesAnswerNone) {
  // Cut inside the second entry: only a lookup that ends on the first entry still answers.
  const auto whole = encode_route({{"a", {0}}, {"b", {1, 2}}, {"c", {3}}});
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 12 + 11 + 5);
  for (const auto& view : both_views(cut)) {
    EXPECT_EQ(view.find_term("b"), std::nullopt);  // probes entry 1 first
    EXPECT_EQ(view.find_term("c"), std::nullopt);
    EXPECT_EQ(view.find_term("a"), std::nullopt);  // binary search reaches entry 1 first
  }
  // Two entries, second damaged: the first probe (entry 1) fails for every term.
  const auto pair = encode_route({{"a", {0}}, {"b", {1}}});
  const std::vector<uint8_t> short_pair(pair.begin(), pair.end() - 2);
  for (const auto& view : both_views(short_pair)) EXPECT_EQ(view.find_term("a"), std::nullopt);
  // Three entries cut inside the third: "a" is found on the probe of entry 1 and then entry 0.
  const std::vector<uint8_t> short_third(whole.begin(), whole.end() - 2);
  for (const auto& view : both_views(short_third)) {
    EXPECT_EQ(view.find_term("a"), Segments({0}));
    EXPECT_EQ(view.find_term("b"), Segments({1, 2}));
    EXPECT_EQ(view.find_term("c"), std::nullopt);
  }
  // Invalid UTF-8 in a probed term, and a segment count the image cannot hold.
  auto bad_utf8 = encode_route({{"a", {0}}});
  bad_utf8[14] = 0xFF;
  for (const auto& view : both_views(bad_utf8)) EXPECT_EQ(view.find_term("a"), std::nullopt);
  auto huge_count = encode_route({{"a", {0}}});
  huge_count[15] = 0xFF;
  huge_count[16] = 0xFF;
  huge_count[17] = 0xFF;
  for (const auto& view : both_views(huge_count)) EXPECT_EQ(view.find_term("a"), std::nullopt);
  // An entry count far beyond the image.
  auto huge_terms = encode_route({{"a", {0}}});
  huge_terms[8] = huge_terms[9] = huge_terms[10] = huge_terms[11] = 0xFF;
  for (const auto& view : both_views(huge_terms)) EXPECT_EQ(view.find_term("a"), std::nullopt);
}

TEST(RouteTest, DamagedImagesNeverReadOutOfBoundsAndIndexingChangesNoAnswer) {
  // Every cut and many single-byte changes of a small route: lookups stay inside the image, and
  // the view with its entry index answers exactly as the plain one.
  const auto whole = encode_route(sample_entries());
  const std::vector<std::string> probes = {"a", "b", "c", "d", "e", "", "B", "bb", "z"};
  const auto check = [&](const std::vector<uint8_t>& image) {
    auto plain = Bm25RouteView::open(image);
    if (!plain) return;
    Bm25RouteView indexed = *plain;
    indexed.index_entries();
    for (const auto& term : probes) EXPECT_EQ(plain->find_term(term), indexed.find_term(term)) << term;
    EXPECT_EQ(plain->segments_for_query(std::span<const std::string>(probes)),
              indexed.segments_for_query(std::span<const std::string>(probes)));
  };
  for (size_t n = 0; n <= whole.size(); ++n) check({whole.begin(), whole.begin() + n});
  for (size_t at = 8; at < whole.size(); ++at) {
    for (const uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      auto image = whole;
      image[at] = value;
      check(image);
    }
  }
}

TEST(RouteTest, WritesThroughATemporaryName) {
  testing::ScratchDir dir("nyvalo_route_test");
  const auto target = dir.path / "idx" / "bm25.route.bin";
  ASSERT_TRUE(write_route_file(target, sample_entries()).has_value());
  EXPECT_EQ(testing::read_file(target), encode_route(sample_entries()));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "idx" / "bm25.route.route.tmp"));
}

}  // namespace
}  // namespace nyvalo::index::sparse

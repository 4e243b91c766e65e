// The key:value and #tag filters of a query text.
#include <gtest/gtest.h>

#include "index/corpus_test_util.h"
#include "index/filter/bitmap.h"
#include "index/filter/metadata.h"

namespace nyvalo::corpus_test {
namespace {

namespace metadata = index::filter::metadata;
namespace bitmap = index::filter::bitmap;

// Each case pairs a query text with the expected key and value: the first whitespace-separated
// token whose split at its first colon leaves a non-empty key and value wins, so ":x lang:en"
// skips ":x" and "a:b:c" keeps "b:c" as the value.
TEST(FieldFilter, FirstTokenWithAnInnerColon) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pair> cases[] = {
      {"lang:en", Pair{{"lang", "en"}}},
      {"a:b:c", Pair{{"a", "b:c"}}},
      {"lang:", std::nullopt},
      {":en", std::nullopt},
      {":x lang:en", Pair{{"lang", "en"}}},
      {":a:b", std::nullopt},  // the first colon decides
      {"words only", std::nullopt},
      {"", std::nullopt},
      {"x\u3000k:v", Pair{{"k", "v"}}},  // ideographic space separates
      {"k:v\u00a0rest", Pair{{"k", "v"}}},
      {"first:1 second:2", Pair{{"first", "1"}}},
  };
  for (const auto& [text, expected] : cases) {
    const auto found = metadata::parse_field_filter(text);
    ASSERT_EQ(found.has_value(), expected.has_value()) << text;
    if (found) {
      EXPECT_EQ(found->first, expected->first) << text;
      EXPECT_EQ(found->second, expected->second) << text;
    }
  }
}

TEST(FieldFilter, MatchesExactBytesUpToTheLimit) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (int i = 0; i < 10; ++i) {
    // Odd ids get "en" and even ids "EN", so an exact byte match finds five of the ten; every one
    // also carries "tag" with an empty value.
    docs.push_back(doc("t", std::nullopt, {{"lang", i % 2 ? "en" : "EN"}, {"tag", ""}}));
  }
  docs.push_back(doc("t", std::nullopt, {{"pinned", "yes"}}));
  store.add_documents("t", std::move(docs), 1, {});

  const core::CandidateSet en = metadata::filter(store, "t", "find lang:en", 100);
  EXPECT_EQ(en.size(), 5u);
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en.ids[i] % 2, 1u);
    EXPECT_EQ(en.scores[i], 1.0f);
  }
  // The last argument caps the result count, and a cap of zero gives nothing.
  EXPECT_EQ(metadata::filter(store, "t", "lang:en", 3).size(), 3u);
  EXPECT_TRUE(store.table("t")->metadata_filter("lang", "en", 0).empty());
  EXPECT_TRUE(metadata::filter(store, "t", "no filter", 10).empty());
  EXPECT_TRUE(metadata::filter(store, "missing", "lang:en", 10).empty());

  // bitmap::filter takes the key name itself and matches on its presence: only the eleventh
  // document, id 10, has "pinned", while the empty-valued "tag" is on ten documents and is cut to
  // 4.
  EXPECT_EQ(bitmap::filter(store, "t", "pinned", 10).ids, (std::vector<uint64_t>{10}));
  EXPECT_EQ(bitmap::filter(store, "t", "tag", 4).size(), 4u);
  EXPECT_TRUE(bitmap::filter(store, "t", "", 10).empty());
  EXPECT_TRUE(bitmap::filter(store, "missing", "pinned", 10).empty());
}

}  // namespace
}  // namespace nyvalo::corpus_test

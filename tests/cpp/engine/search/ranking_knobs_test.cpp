// Ranking knobs and snippets.
#include "engine/search/ranking_knobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/search/snippets.h"

namespace nyvalo::engine {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// DocRef stores the address of the Metadata just pushed, so the vector must never reallocate after
// that. The reserve gives room for 16 entries, which caps how many documents one Docs may hold.
struct Docs {
  std::vector<index::Metadata> metadata;
  DocumentMap map;
  void add(uint64_t id, index::Metadata m) {
    metadata.reserve(16);
    metadata.push_back(std::move(m));
    map.emplace(id, DocRef{"", &metadata.back()});
  }
};

core::CandidateSet make(std::vector<uint64_t> ids, std::vector<float> scores) {
  return core::CandidateSet{std::move(ids), std::move(scores)};
}

TEST(RankingKnobsTest, BoostTable) {
  struct Case {
    index::Metadata metadata;
    std::vector<std::pair<std::string, float>> boosts;
    float factor;
  };
  const Case cases[] = {
      {{{"lang", "  "}}, {{"lang", 2.0f}}, 1.0f},
      {{{"lang", "en"}}, {{"lang", 2.0f}}, 2.0f},
      {{{"lang", "en"}, {"src", "x"}}, {{"lang", 2.0f}, {"src", 1.5f}}, 3.0f},
      {{{"other", "en"}}, {{"lang", 2.0f}}, 1.0f},
  };
  for (const Case& c : cases) {
    Docs docs;
    docs.add(1, c.metadata);
    core::CandidateSet set = make({1}, {0.5f});
    // Built with its flag set, so that one breakdown entry per candidate is recorded and can be
    // checked below.
    core::ProvenanceCollector collector{{}, true};
    rerank::apply_ranking_knobs_with_docs(set, docs.map, c.boosts, std::nullopt, kNow, &collector);
    EXPECT_EQ(set.scores[0], 0.5f * c.factor);
    ASSERT_EQ(collector.record.score_breakdown.size(), 1u);
    // Each entry holds the id, the incoming score 0.5, the boost factor, 1 in the fourth field
    // since no decay is given, and the product 0.5 × factor.
    EXPECT_EQ(collector.record.score_breakdown[0], (core::ScoreBreakdown{1, 0.5f, c.factor, 1.0f, 0.5f * c.factor}));
  }
}

// Seven days old with a seven-day half-life gives a factor of 0.5. A future stamp, a zero or
// negative half-life, or an unparsable stamp all leave the factor at 1. EXPECT_FLOAT_EQ allows for
// the rounding of the computed power.
TEST(RankingKnobsTest, DecayTable) {
  struct Case {
    std::string stamp;
    float half_life;
    float factor;
  };
  const Case cases[] = {
      {"2023-11-07T22:13:20Z", 7.0f, 0.5f},   // seven days old, half-life seven days
      {"2023-11-21T22:13:20Z", 7.0f, 1.0f},   // in the future
      {"2023-11-07T22:13:20Z", 0.0f, 1.0f},   // zero half-life
      {"2023-11-07T22:13:20Z", -3.0f, 1.0f},  // negative half-life
      {"not a time", 7.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Docs docs;
    // The metadata key matches the field name given in TimeDecay, so the decay reads this stamp.
    docs.add(1, {{"ts", c.stamp}});
    core::CandidateSet set = make({1}, {2.0f});
    rerank::apply_ranking_knobs_with_docs(set, docs.map, {}, core::TimeDecay{"ts", c.half_life}, kNow, nullptr);
    EXPECT_FLOAT_EQ(set.scores[0], 2.0f * c.factor) << c.stamp << " " << c.half_life;
  }
}

// No document is found for any id, so every boost factor is 1. The set is still sorted descending,
// and the tied 1 and 2 come out 1 first.
TEST(RankingKnobsTest, EmptyDocumentsStillSortsAndNothingWithoutKnobs) {
  const std::vector<std::pair<std::string, float>> boosts{{"lang", 2.0f}};
  core::CandidateSet set = make({3, 1, 2}, {0.1f, 0.5f, 0.5f});
  core::ProvenanceCollector collector{{}, true};
  rerank::apply_ranking_knobs_with_docs(set, {}, boosts, std::nullopt, kNow, &collector);
  EXPECT_EQ(set, make({1, 2, 3}, {0.5f, 0.5f, 0.1f}));
  // Breakdown in the order before the sort.
  ASSERT_EQ(collector.record.score_breakdown.size(), 3u);
  EXPECT_EQ(collector.record.score_breakdown[0].id, 3u);
  EXPECT_EQ(collector.record.score_breakdown[0].boost, 1.0f);
  // With neither boosts nor decay, the set is left as it was, not even sorted.
  core::CandidateSet untouched = make({3, 1}, {0.1f, 0.5f});
  rerank::apply_ranking_knobs_with_docs(untouched, {}, {}, std::nullopt, kNow, nullptr);
  EXPECT_EQ(untouched.ids, (std::vector<uint64_t>{3, 1}));
}

// Only document 1 carries the key w, so its score becomes 0.9 × NaN. It must land last instead of
// breaking the descending order of 0.2 and 0.1.
TEST(RankingKnobsTest, NaNBoostSortsLast) {
  Docs docs;
  docs.add(1, {{"w", "x"}});
  docs.add(2, {{"v", "x"}});
  docs.add(3, {{"v", "x"}});
  const std::vector<std::pair<std::string, float>> boosts{{"w", std::numeric_limits<float>::quiet_NaN()}};
  core::CandidateSet set = make({1, 3, 2}, {0.9f, 0.1f, 0.2f});
  rerank::apply_ranking_knobs_with_docs(set, docs.map, boosts, std::nullopt, kNow, nullptr);
  EXPECT_EQ(set.ids, (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_TRUE(std::isnan(set.scores[2]));
}

// Held as a std::string so it can be joined to the expected strings with +.
const std::string kEllipsis(snippets::kEllipsis);

// Tokens are lower-cased, stripped of punctuation and merged when repeated. normalize_ws turns
// every run of white space, including the no-break and ideographic spaces, into one space and
// trims both ends.
TEST(SnippetTest, QueryTokensAndWhiteSpace) {
  const auto tokens = snippets::snippet_query_tokens("Fast, CARS fast!");
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens.contains("fast"));
  EXPECT_TRUE(tokens.contains("cars"));
  EXPECT_EQ(snippets::normalize_ws("  a \t\n b\u00a0\u3000c  "), "a b c");
  EXPECT_EQ(snippets::normalize_ws(""), "");
}

TEST(SnippetTest, Table) {
  struct Case {
    std::string text;
    std::string query;
    size_t length;
    std::string expected;
  };
  const std::string long_text =
      "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et "
      "dolore magna aliqua and then some Cars drive by";
  const Case cases[] = {
      {"", "x", 16, ""},
      // No hit: the first 16 bytes (length 5 reads as 16), then an ellipsis.
      {"abcdefghijklmnopqrstuvwxyz", "zzz", 5, "abcdefghijklmnop" + kEllipsis},
      {"short text", "zzz", 16, "short text"},
      // The cut moves forward to a character boundary (é is two bytes at 15..16).
      {"abcdefghijklmno\xC3\xA9xyz", "zzz", 16, "abcdefghijklmno\xC3\xA9" + kEllipsis},
      // One hit near the end, upper case in the text, marked as written.
      {long_text, "fast cars", 40,
       kEllipsis + "liqua and then some <em>Cars</em> drive by"},
      {"hit one here", "one", 160, "hit <em>one</em> here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snippets::generate_snippet(c.text, snippets::snippet_query_tokens(c.query), c.length, "<em>", "</em>"),
              c.expected)
        << c.text;
  }
}

// The lone alpha sits more than 100 bytes from the beta and gamma cluster. The 40-byte window must
// centre on the denser group, and because it cannot begin at the start of the text, it opens with
// the ellipsis.
TEST(SnippetTest, DenseGroupWinsTheCentre) {
  std::string text = "alpha";
  text += std::string(100, ' ') + "filler words go here and there ";
  text += "beta gamma beta gamma";
  text += std::string(100, '.');
  const std::string out =
      snippets::generate_snippet(text, snippets::snippet_query_tokens("alpha beta gamma"), 40, "[", "]");
  EXPECT_EQ(out.find("[alpha]"), std::string::npos) << out;
  EXPECT_NE(out.find("[beta] [gamma] [beta]"), std::string::npos) << out;
  EXPECT_EQ(out.rfind(kEllipsis, 0), 0u);
}

}  // namespace
}  // namespace nyvalo::engine

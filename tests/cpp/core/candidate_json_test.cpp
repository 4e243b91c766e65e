/*
 * Tests reading a CandidateSet of ids and scores from JSON. The input is either an object with ids
 * and scores fields, in any order, or a two-element array [ids, scores]. candidate_set_from_json
 * reads a whole document and rejects text after it. read_candidate_set reads one value from a
 * cursor, so a set can be taken from inside a larger document. Every error is an exact message
 * ending in the line and column.
 */
#include "core/candidate_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using nyvalo::core::CandidateSet;
using nyvalo::core::candidate_set_from_json;
using nyvalo::core::read_candidate_set;
namespace json = nyvalo::base::json;

TEST(CandidateJson, ReadsBothShapes) {
  // Fields may come in any order, and an unknown key is passed over together with its nested
  // object and array.
  auto r = candidate_set_from_json(R"({"scores": [0.5], "other": {"x": [1, "y"]}, "ids": [1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ids, std::vector<uint64_t>{1});
  EXPECT_EQ(r->scores, std::vector<float>{0.5f});

  // The array form is positional: the first element is the ids and the second is the scores.
  r = candidate_set_from_json("[[1, 2], [0.5, 0.25]]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r->scores, (std::vector<float>{0.5f, 0.25f}));

  // Lengths are not compared; scores take any number, read as the nearest f32.
  r = candidate_set_from_json(R"({"ids": [18446744073709551615, 0], "scores": [1, 0.1, -3e2]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ids, (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 0}));
  EXPECT_EQ(r->scores, (std::vector<float>{1.0f, 0.1f, -300.0f}));
  // With two ids and three scores, size() is 2, so the count does not follow the scores' length.
  EXPECT_EQ(r->size(), 2u);

  r = candidate_set_from_json(R"({"ids": [], "scores": []})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(CandidateJson, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The column is that of the last character read. For a missing field that is the closing brace:
  // column 14 in the first case and column 2 for {}. For the duplicate it is the closing quote of
  // the second ids key, column 18. When both fields are missing, ids is named before scores.
  const Case cases[] = {
      {R"({"scores": []})", "missing field `ids` at line 1 column 14"},
      {R"({})", "missing field `ids` at line 1 column 2"},
      {R"({"ids": [1]})", "missing field `scores` at line 1 column 12"},
      {R"({"ids": [1], "ids": [2], "scores": []})", "duplicate field `ids` at line 1 column 18"},
      {"[[1]]", "invalid length 1, expected struct CandidateSet with 2 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct CandidateSet with 2 elements at line 1 column 2"},
      {"[[], [], []]", "invalid length 3, expected 2 elements in sequence at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct CandidateSet at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct CandidateSet at line 1 column 1"},
      {R"({"ids": [-1], "scores": []})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"ids": [1.5], "scores": []})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"ids": [18446744073709551616], "scores": []})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
      {R"({"ids": [1], "scores": [null]})", "invalid type: null, expected f32 at line 1 column 28"},
      {R"({"ids": [1], "scores": ["1"]})",
       "invalid type: string \"1\", expected f32 at line 1 column 27"},
      {R"({"ids": 1, "scores": []})", "invalid type: integer `1`, expected a sequence at line 1 column 9"},
      {R"({"ids": [], "scores": []} [])", "trailing characters at line 1 column 27"},
  };
  for (const Case& c : cases) {
    auto r = candidate_set_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(CandidateJson, EmbeddedInALargerMessage) {
  // A reply that carries a set under one key, read through the cursor-level reader.
  std::string_view reply = R"({"status": "ok", "result": {"ids": [7], "scores": [2.5]}})";
  CandidateSet set;
  auto r = json::read_document(reply, [&](json::Cursor& c) {
    return json::read_object(c, [&](std::string_view key, json::Cursor& cur) -> nyvalo::Status {
      // Keys other than result are passed over with skip_value, and read_candidate_set reads the
      // nested object from the same cursor.
      if (key != "result") return json::skip_value(cur);
      auto s = read_candidate_set(cur);
      // The set reader's error becomes the Status returned by the object callback, so a bad set
      // fails the whole document.
      if (!s) return std::unexpected(s.error().message);
      set = std::move(*s);
      return {};
    });
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(set.ids, std::vector<uint64_t>{7});
  EXPECT_EQ(set.scores, std::vector<float>{2.5f});
}

/*
 * Checks how provenance records and their parts (ProvenanceRecord, TierTrace, ScoredDoc,
 * DropRecord, DropStage, ScoreBreakdown) are written to and read from JSON. Each value is written
 * three ways: compact text, pretty text with two-space indents and no trailing newline, and a
 * json::Value tree. Both text forms keep members in declaration order, while the tree sorts keys
 * in byte order and widens 32-bit floats to their exact double. from_json_text reads text back
 * into an expected-like result whose error carries a message. The tests pin the exact bytes of
 * both text forms, the reader's tolerance for absent optional members, unknown members and array
 * forms, and its error messages.
 */
#include "core/provenance_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/record_json.h"
#include "base/json_test_util.h"

namespace {

using namespace nyvalo::core;
using nyvalo::base::testing::strip_white_space;

// Builds a record that touches every field with awkward values: a query needing quote, newline and
// control-character escapes, a negative score, an empty drop reason, drop stages that differ from
// their tier, the largest uint64 id, and a facet with no buckets. tier3 stays default so the
// empty-trace form is covered as well.
ProvenanceRecord filled_record() {
  ProvenanceRecord r;
  r.query = std::string("red \"shoes\"\n\x01");
  r.strategy.emplace("hybrid");
  r.tier1.bm25_candidates = {{1, 2.5f}, {2, 0.1f}};
  r.tier1.hnsw_candidates = {{3, -0.75f}};
  r.tier1.drops = {{4, DropStage::Tier1BudgetCut, std::string("over budget")}};
  r.tier1.latency_us = 120;
  r.tier2.rrf_merged = {{1, 0.032786883f}};
  r.tier2.drops = {{2, DropStage::CragFilter, std::string("low")},
                   {9, DropStage::MetadataFilter, std::string()},
                   {8, DropStage::Tier3BudgetCut, std::string("cut")}};
  r.tier2.latency_us = 7;
  r.final_ids = {1, std::numeric_limits<uint64_t>::max()};
  r.total_latency_ms = 1.25;
  r.facets = {{std::string("color"), {{std::string("red"), 3}, {std::string("blue"), 1}}},
              {std::string("size"), {}}};
  r.score_breakdown = {{1, 0.5f, 1.5f, 0.25f, 0.1875f}};
  return r;
}

// Compact text of a default TierTrace. Its members are in declaration order (bm25, hnsw, rrf,
// drops, latency), not the sorted order the value tree uses.
constexpr std::string_view kEmptyTrace =
    R"({"bm25_candidates":[],"hnsw_candidates":[],"rrf_merged":[],"drops":[],"latency_us":0})";

// Expected compact text for a record whose query is "q" and whose three traces are empty. The
// strategy JSON is spliced in verbatim, so one helper serves both a set strategy and null. A zero
// double prints as 0.0, so whole doubles keep a fraction digit.
std::string fresh_record_text(std::string_view strategy_json) {
  const std::string trace(kEmptyTrace);
  return R"({"query":"q","strategy":)" + std::string(strategy_json) + R"(,"tier1":)" + trace +
         R"(,"tier2":)" + trace + R"(,"tier3":)" + trace +
         R"(,"final_ids":[],"total_latency_ms":0.0,"facets":[],"score_breakdown":[]})";
}

TEST(ProvenanceJson, FreshRecordCompactText) {
  ProvenanceRecord r;
  r.query = std::string("q");
  r.strategy.emplace("bm25");
  EXPECT_EQ(to_compact_json(r), fresh_record_text("\"bm25\""));
  // An unset strategy is still written, as null, rather than left out.
  r.strategy.reset();
  EXPECT_EQ(to_compact_json(r), fresh_record_text("null"));
}

TEST(ProvenanceJson, PrettyTextLayout) {
  const DropRecord drop{7, DropStage::Tier2BudgetCut, std::string("budget")};
  // The stage is written by its snake_case name.
  EXPECT_EQ(to_pretty_json(drop),
            "{\n  \"id\": 7,\n  \"stage\": \"tier2_budget_cut\",\n  \"reason\": \"budget\"\n}");
  TierTrace trace;
  trace.bm25_candidates = {{1, 2.5f}};
  EXPECT_EQ(to_pretty_json(trace),
            "{\n"
            "  \"bm25_candidates\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"score\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"hnsw_candidates\": [],\n"
            "  \"rrf_merged\": [],\n"
            "  \"drops\": [],\n"
            "  \"latency_us\": 0\n"
            "}");
  // Every DropStage reads back from its own compact text, and its tree form is just the string
  // drop_stage_name gives.
  for (DropStage stage : {DropStage::MetadataFilter, DropStage::Tier1BudgetCut,
                          DropStage::Tier2BudgetCut, DropStage::CragFilter,
                          DropStage::Tier3BudgetCut}) {
    EXPECT_EQ(from_json_text<DropStage>(to_compact_json(stage)), stage);
    EXPECT_EQ(to_json_value(stage), nyvalo::base::json::Value(drop_stage_name(stage)));
  }
  EXPECT_EQ(to_compact_json(DropStage::MetadataFilter), "\"metadata_filter\"");
  // Shortest text that reads back to the same 32-bit float, not the widened value.
  EXPECT_EQ(to_compact_json(ScoredDoc{2, 0.1f}), R"({"id":2,"score":0.1})");
  // A whole float keeps ".0" (3.0), a tiny one takes exponent form (1e-7), and negatives keep
  // their sign.
  EXPECT_EQ(to_compact_json(ScoreBreakdown{1, 0.5f, 3.0f, 1e-7f, -2.5f}),
            R"({"id":1,"base":0.5,"boost":3.0,"decay":1e-7,"final_score":-2.5})");
}

TEST(ProvenanceJson, PrettyTextOfAWholeRecordByteForByte) {
  ProvenanceRecord r;
  r.query = std::string("q\t\"x\"");
  r.tier1.bm25_candidates = {{1, 0.1f}};
  r.tier1.drops = {{2, DropStage::Tier1BudgetCut, std::string("cut")}};
  r.tier1.latency_us = 5;
  r.final_ids = {1, std::numeric_limits<uint64_t>::max()};
  r.total_latency_ms = 2.5;
  r.facets = {{std::string("color"), {{std::string("red"), 3}}}, {std::string("size"), {}}};
  r.score_breakdown = {{1, 0.5f, 1.0f, 0.25f, 0.125f}};
  // The empty traces are indented one level deeper here than in a lone TierTrace, so their closing
  // brace sits two spaces in.
  const std::string empty_trace =
      "{\n"
      "    \"bm25_candidates\": [],\n"
      "    \"hnsw_candidates\": [],\n"
      "    \"rrf_merged\": [],\n"
      "    \"drops\": [],\n"
      "    \"latency_us\": 0\n"
      "  }";
  // The tab and quotes in the query come out escaped, and the unset strategy is null. Each facet
  // becomes a two-element array [field, [[value, count], ...]], and a facet without buckets keeps
  // its empty list.
  const std::string expected =
      "{\n"
      "  \"query\": \"q\\t\\\"x\\\"\",\n"
      "  \"strategy\": null,\n"
      "  \"tier1\": {\n"
      "    \"bm25_candidates\": [\n"
      "      {\n"
      "        \"id\": 1,\n"
      "        \"score\": 0.1\n"
      "      }\n"
      "    ],\n"
      "    \"hnsw_candidates\": [],\n"
      "    \"rrf_merged\": [],\n"
      "    \"drops\": [\n"
      "      {\n"
      "        \"id\": 2,\n"
      "        \"stage\": \"tier1_budget_cut\",\n"
      "        \"reason\": \"cut\"\n"
      "      }\n"
      "    ],\n"
      "    \"latency_us\": 5\n"
      "  },\n"
      "  \"tier2\": " + empty_trace + ",\n"
      "  \"tier3\": " + empty_trace + ",\n"
      "  \"final_ids\": [\n"
      "    1,\n"
      "    18446744073709551615\n"
      "  ],\n"
      "  \"total_latency_ms\": 2.5,\n"
      "  \"facets\": [\n"
      "    [\n"
      "      \"color\",\n"
      "      [\n"
      "        [\n"
      "          \"red\",\n"
      "          3\n"
      "        ]\n"
      "      ]\n"
      "    ],\n"
      "    [\n"
      "      \"size\",\n"
      "      []\n"
      "    ]\n"
      "  ],\n"
      "  \"score_breakdown\": [\n"
      "    {\n"
      "      \"id\": 1,\n"
      "      \"base\": 0.5,\n"
      "      \"boost\": 1.0,\n"
      "      \"decay\": 0.25,\n"
      "      \"final_score\": 0.125\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(to_pretty_json(r), expected);
  // The compact form is exactly the pretty form without its layout white space.
  EXPECT_EQ(to_compact_json(r), strip_white_space(expected));

  // The value tree: keys in byte order at every level, 32-bit floats widened exactly.
  const std::string sorted_empty_trace =
      R"({"bm25_candidates":[],"drops":[],"hnsw_candidates":[],"latency_us":0,"rrf_merged":[]})";
  // Here 0.1f appears as 0.10000000149011612, the exact double of that float, while both text
  // forms print 0.1.
  EXPECT_EQ(nyvalo::base::json::to_compact(to_json_value(r)),
            R"({"facets":[["color",[["red",3]]],["size",[]]],)"
            R"("final_ids":[1,18446744073709551615],"query":"q\t\"x\"",)"
            R"("score_breakdown":[{"base":0.5,"boost":1.0,"decay":0.25,"final_score":0.125,"id":1}],)"
            R"("strategy":null,)"
            R"("tier1":{"bm25_candidates":[{"id":1,"score":0.10000000149011612}],)"
            R"("drops":[{"id":2,"reason":"cut","stage":"tier1_budget_cut"}],)"
            R"("hnsw_candidates":[],"latency_us":5,"rrf_merged":[]},)"
            R"("tier2":)" + sorted_empty_trace + R"(,"tier3":)" + sorted_empty_trace +
            R"(,"total_latency_ms":2.5})");
}

TEST(ProvenanceJson, TextFormsDifferOnlyInWhiteSpaceAndReadBack) {
  const ProvenanceRecord r = filled_record();
  const std::string compact = to_compact_json(r);
  const std::string pretty = to_pretty_json(r);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"strategy\": \"hybrid\",\n"), std::string::npos);
  EXPECT_NE(compact.find(R"("query":"red \"shoes\"\n\u0001")"), std::string::npos);
  EXPECT_NE(compact.find(R"("facets":[["color",[["red",3],["blue",1]]],["size",[]]])"),
            std::string::npos);
  EXPECT_EQ(strip_white_space(pretty), compact);
  // Pretty output ends at the closing brace, with no trailing newline.
  EXPECT_NE(pretty.back(), '\n');
  // Both forms read back equal to the original, floats included, so the shortest float text is
  // enough to recover the exact 32-bit value.
  for (const std::string& text : {compact, pretty}) {
    const auto back = from_json_text<ProvenanceRecord>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);
  }
}

// NaN and both infinities are each written as null, in text and in the tree. Reading that text
// fails because score refuses null, so a record with a non-finite score does not read back.
TEST(ProvenanceJson, NonFiniteScoreIsWrittenAsNullAndRefused) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    ProvenanceRecord r = filled_record();
    r.tier1.bm25_candidates[0].score = bad;
    const std::string text = to_compact_json(r);
    EXPECT_NE(text.find(R"({"id":1,"score":null})"), std::string::npos);
    EXPECT_FALSE(from_json_text<ProvenanceRecord>(text).has_value());
    const nyvalo::base::json::Value tree = to_json_value(r.tier1.bm25_candidates[0]);
    EXPECT_TRUE(tree.as_object()->find("score")->is_null());
  }
  // Doubles behave the same way: a NaN total_latency_ms is written as null.
  ProvenanceRecord r = filled_record();
  r.total_latency_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_compact_json(r).find(R"("total_latency_ms":null)"), std::string::npos);
}

TEST(ProvenanceJson, ValueTreeSortsKeysAndWidensFloats) {
  const nyvalo::base::json::Value tree = to_json_value(filled_record());
  const nyvalo::base::json::Object* object = tree.as_object();
  ASSERT_NE(object, nullptr);
  std::vector<std::string> keys;
  // Iteration over the tree's object yields keys in byte order.
  for (const auto& [key, value] : *object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"facets", "final_ids", "query", "score_breakdown",
                                            "strategy", "tier1", "tier2", "tier3",
                                            "total_latency_ms"}));
  // The second bm25 candidate is {2, 0.1f}. In the tree its score is the widened double and its id
  // an unsigned 64-bit value.
  const nyvalo::base::json::Value& second = (*object->find("tier1")->as_object()->find("bm25_candidates")
                                    ->as_array())[1];
  EXPECT_EQ(*second.as_object()->find("score"), nyvalo::base::json::Value(0.10000000149011612));
  EXPECT_EQ(*second.as_object()->find("id"), nyvalo::base::json::Value(uint64_t{2}));
  const nyvalo::base::json::Array& facets = *object->find("facets")->as_array();
  // Facets in the tree are nested arrays, with counts as uint64 values.
  EXPECT_EQ(facets[0], nyvalo::base::json::Value(nyvalo::base::json::Array{
                           nyvalo::base::json::Value("color"),
                           nyvalo::base::json::Value(nyvalo::base::json::Array{
                               nyvalo::base::json::Value(nyvalo::base::json::Array{nyvalo::base::json::Value("red"), nyvalo::base::json::Value(uint64_t{3})}),
                               nyvalo::base::json::Value(nyvalo::base::json::Array{nyvalo::base::json::Value("blue"), nyvalo::base::json::Value(uint64_t{1})}),
                           })}));
  // A default record also has a null strategy in the tree.
  ProvenanceRecord no_strategy;
  EXPECT_TRUE(to_json_value(no_strategy).as_object()->find("strategy")->is_null());
}

TEST(ProvenanceJson, ReaderDefaultsAndTolerance) {
  const std::string trace(kEmptyTrace);
  // The base omits strategy, facets and score_breakdown. Its total_latency_ms is the integer 2,
  // which reads into the double as 2.0.
  const std::string base = R"({"query":"q","tier1":)" + trace + R"(,"tier2":)" + trace +
                           R"(,"tier3":)" + trace + R"(,"final_ids":[3],"total_latency_ms":2)";
  // No strategy, facets or score_breakdown; an unknown member of any shape; white space.
  auto r = from_json_text<ProvenanceRecord>(
      "  " + base + R"(,"later":{"x":[1,{"y":null}]}})" + "\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->strategy.has_value());
  EXPECT_TRUE(r->facets.empty());
  EXPECT_TRUE(r->score_breakdown.empty());
  EXPECT_EQ(r->final_ids, std::vector<uint64_t>{3});
  EXPECT_EQ(r->total_latency_ms, 2.0);

  // An explicit null strategy reads the same as an absent one.
  r = from_json_text<ProvenanceRecord>(base + R"(,"strategy":null})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->strategy.has_value());

  // A stage may be given as a one-member object with a null value.
  const auto drop = from_json_text<DropRecord>(R"({"reason":"r","stage":{"crag_filter":null},"id":5})");
  ASSERT_TRUE(drop.has_value()) << drop.error().message;
  EXPECT_EQ(*drop, (DropRecord{5, DropStage::CragFilter, std::string("r")}));

  // Array forms: seven to nine elements for the record, exact counts for the nested ones.
  const std::string array_form = R"(["q",null,[[],[],[],[],0],[[[1,2.5]],[],[],[[2,"tier2_budget_cut","x"]],1],)"
                                 R"([[],[],[],[],0],[1],0.5])";
  r = from_json_text<ProvenanceRecord>(array_form);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->tier2.bm25_candidates, (std::vector<ScoredDoc>{{1, 2.5f}}));
  EXPECT_EQ(r->tier2.drops[0].stage, DropStage::Tier2BudgetCut);
  EXPECT_EQ(r->total_latency_ms, 0.5);
  // Integers read into the float fields.
  const auto breakdown = from_json_text<ScoreBreakdown>("[1,2,3,4,5]");
  ASSERT_TRUE(breakdown.has_value()) << breakdown.error().message;
  EXPECT_EQ(*breakdown, (ScoreBreakdown{1, 2.0f, 3.0f, 4.0f, 5.0f}));
  // The largest uint64 reads as an id, and a float score may use exponent form.
  EXPECT_EQ(from_json_text<ScoredDoc>(R"({"id":18446744073709551615,"score":-1e3})")->id,
            std::numeric_limits<uint64_t>::max());
}

// The reader's message for `text` read as a T; empty when it reads.
template <typename T>
std::string read_error(std::string_view text) {
  // Needs to be a plain function so each instantiation fits the function pointer in Refused.
  const auto read = from_json_text<T>(text);
  return read ? std::string() : read.error().message;
}

TEST(ProvenanceJson, ReaderErrors) {
  const std::string trace(kEmptyTrace);
  const std::string head = R"({"query":"q","tier1":)" + trace + R"(,"tier2":)" + trace +
                           R"(,"tier3":)" + trace;
  // Pairs a reader instantiation with an input and the start of the message it must produce.
  struct Refused {
    std::string (*read)(std::string_view);  // the reader's message for a text, "" if it reads
    std::string text;
    std::string_view message;
  };
  // The length message names the full field count, such as 9 for a record, even though a
  // seven-element record array reads. DropStage names match case-sensitively. A bucket with one
  // element is reported as a tuple length error.
  const Refused cases[] = {
      {read_error<ProvenanceRecord>, head + R"(,"total_latency_ms":1})", "missing field `final_ids`"},
      {read_error<ProvenanceRecord>, head + R"(,"final_ids":[],"total_latency_ms":1,"query":"x"})",
       "duplicate field `query`"},
      {read_error<ProvenanceRecord>, "5", "invalid type: integer `5`, expected struct ProvenanceRecord"},
      // Array forms of the wrong length, each type on its own count.
      {read_error<ProvenanceRecord>, R"(["q",null,[[],[],[],[],0]])",
       "invalid length 3, expected struct ProvenanceRecord with 9 elements"},
      {read_error<TierTrace>, "[[],[],[],[]]", "invalid length 4, expected struct TierTrace with 5 elements"},
      {read_error<ScoredDoc>, "[1]", "invalid length 1, expected struct ScoredDoc with 2 elements"},
      {read_error<DropRecord>, R"([1,"crag_filter"])", "invalid length 2, expected struct DropRecord with 3 elements"},
      {read_error<ScoreBreakdown>, "[1,2,3,4]", "invalid length 4, expected struct ScoreBreakdown with 5 elements"},
      {read_error<TierTrace>, "\"x\"", "invalid type: string \"x\", expected struct TierTrace"},
      {read_error<DropStage>, R"("Crag_filter")",
       "unknown variant `Crag_filter`, expected one of `metadata_filter`, `tier1_budget_cut`, "
       "`tier2_budget_cut`, `crag_filter`, `tier3_budget_cut`"},
      {read_error<ProvenanceRecord>, head + R"(,"final_ids":[],"total_latency_ms":1,"facets":[["c",[["v"]]]]})",
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const Refused& c : cases) {
    const std::string error = c.read(c.text);
    // Only the prefix is fixed; it must be followed by " at line ", so a position is always
    // reported.
    EXPECT_TRUE(error.starts_with(std::string(c.message) + " at line ")) << c.text << "\nerror was: " << error;
  }
  // Unsigned fields refuse negatives, fractions, exponents and null; floats refuse null.
  for (const char* text : {R"({"id":-1,"score":1})", R"({"id":1.5,"score":1})",
                           R"({"id":1e2,"score":1})", R"({"id":null,"score":1})",
                           R"({"id":18446744073709551616,"score":1})", R"({"id":1,"score":null})",
                           R"({"id":1,"score":"1"})", R"({"id":1,"score":1} x)"}) {
    // Also refused: an id one past the uint64 maximum, a score given as a string, and any text
    // after the value.
    EXPECT_FALSE(from_json_text<ScoredDoc>(text).has_value()) << text;
  }
  // A facet pair must have exactly two elements.
  for (const char* facets : {R"([["color"]])", R"([["color",[["red"]]]])",
                             R"([["color",[],1]])", R"([{"color":[]}])"}) {
    // Each bad facets value is spliced into an otherwise valid record, so a failure can only come
    // from the facet shape. The shapes are: one element, a bucket of one, three elements, and an
    // object instead of a pair.
    const std::string text = head + R"(,"final_ids":[],"total_latency_ms":1,"facets":)" + facets + "}";
    EXPECT_FALSE(from_json_text<ProvenanceRecord>(text).has_value()) << facets;
  }
}

}  // namespace

/*
 * Tests for how materialized views are stored. They check the exact pretty-printed JSON form, its
 * round trip through the parser, the positional array form, the rejection of non-finite scores,
 * parse errors with line and column, and the layout under _views, where names are looked up
 * lower-cased.
 */
#include "engine/persist/view_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/persist/engine_test_util.h"

namespace nyvalo::engine::materialized {
namespace {

class ViewStore : public testing::RootDir {};

TEST_F(ViewStore, WrittenFormIsExactAndReadsBack) {
  // The largest uint64 must print in full, 1e-7f must print as 1e-7, 1.0 keeps its decimal point,
  // and the double quote in the query is escaped.
  const MaterializedViewFile view{"SELECT id FROM t WHERE MATCH(text, 'a\"b')", {3, 18446744073709551615u},
                                  {1.0f, 1e-7f}};
  auto text = view_file_text("v", view);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "{\n  \"query\": \"SELECT id FROM t WHERE MATCH(text, 'a\\\"b')\",\n  \"ids\": [\n    3,\n"
            "    18446744073709551615\n  ],\n  \"scores\": [\n    1.0,\n    1e-7\n  ]\n}");
  EXPECT_EQ(view_file_text("v", {"q", {}, {}}).value(), "{\n  \"query\": \"q\",\n  \"ids\": [],\n  \"scores\": []\n}");
  EXPECT_EQ(parse_view_file(*text).value(), view);
  // A positional array of query, ids and scores parses too.
  EXPECT_EQ(parse_view_file(R"(["q", [1, 2, 3], [0.5, 0.25]])").value().ids.size(), 3u);
  // A NaN score fails the write, and the error names the view.
  EXPECT_EQ(view_file_text("v", {"q", {1}, {std::numeric_limits<float>::quiet_NaN()}}).error().message,
            "view v has a score that is not finite");
}

TEST_F(ViewStore, ParseErrorsNameTheRecord) {
  // In `["q", []]`, column 9 is the outer closing bracket, where the parser finds only two
  // elements.
  EXPECT_EQ(parse_view_file(R"(["q", []])").error().message,
            "invalid length 2, expected struct MaterializedViewFile with 3 elements at line 1 column 9");
  // Errors name the record type (MaterializedViewFile) and carry a line and column.
  EXPECT_EQ(parse_view_file("7").error().message, "invalid type: integer `7`, expected struct MaterializedViewFile at line 1 column 1");
  EXPECT_EQ(parse_view_file(R"({"query": "q", "ids": [], "scores": [null]})").error().message,
            "invalid type: null, expected f32 at line 1 column 41");
}

TEST_F(ViewStore, ListLoadCountAndDrop) {
  EXPECT_TRUE(list_materialized_views(root_).value().empty());
  EXPECT_FALSE(is_materialized_view(root_, "top"));
  ASSERT_TRUE(write_view(root_, "top", {"q", {1, 2, 3}, {0.5f, 0.25f}}));
  // Neither a directory without data.json nor a plain file under _views counts as a view.
  write(root_ / "_views" / "x" / "note.txt", "not a view");
  write(root_ / "_views" / "readme", "file");
  // "Top2" is not listed because lookups use the lower-cased name, while "TOP" still finds "top".
  write(root_ / "_views" / "Top2" / "data.json", "{}");  // looked up as _views/top2: not listed
  EXPECT_EQ(list_materialized_views(root_).value(), std::vector<std::string>{"top"});
  EXPECT_TRUE(is_materialized_view(root_, "TOP"));
  EXPECT_EQ(load_view_row_count(root_, "top").value(), 3u);
  // An unknown field is ignored, but a missing scores field fails. The error is prefixed with the
  // view file's path, and column 25 is the closing brace.
  write(root_ / "_views" / "extra" / "data.json", R"({"query": "q", "ids": [], "scores": [], "note": 1})");
  EXPECT_TRUE(load_view(root_, "extra"));
  write(root_ / "_views" / "broken" / "data.json", R"({"query": "q", "ids": []})");
  EXPECT_EQ(load_view(root_, "broken").error().message,
            view_path(root_, "broken").string() + ": missing field `scores` at line 1 column 25");
  // A directory without data.json is not a view to drop.
  EXPECT_EQ(drop_materialized_view(root_, "x").error().message, "materialized view x does not exist");
  // Dropping removes the whole view directory, including unrelated files, but keeps _views itself.
  write(root_ / "_views" / "top" / "other.txt", "kept with the view");
  ASSERT_TRUE(drop_materialized_view(root_, "top"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "_views" / "top"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "_views"));
}

}  // namespace
}  // namespace nyvalo::engine::materialized

namespace nyvalo::engine::materialized {
namespace {

TEST_F(ViewStore, ViewNamesAreChecked) {
  // A path-like name such as "../t" or ".." is refused for both writing and dropping.
  EXPECT_EQ(write_view(root_, "../t", {"q", {}, {}}).error().message, "invalid view name ../t");
  EXPECT_EQ(drop_materialized_view(root_, "..").error().message, "invalid view name ..");
}

}  // namespace
}  // namespace nyvalo::engine::materialized

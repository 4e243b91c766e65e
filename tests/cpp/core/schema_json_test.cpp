/*
 * Checks the JSON forms of Schema, ColumnDef, ColumnKind, ColumnType and ColumnTypeSpec. Kinds are
 * written by capitalized names and types by lower-case names. A ColumnTypeSpec is one string,
 * either "vector:768" or a bare type name. A schema is an object holding a columns array. The
 * reader takes a ColumnDef in object or array form, defaults its column_type to text, and reports
 * missing, duplicate or unknown values with messages that FailsWith matches by prefix.
 */
#include "core/schema_json.h"

#include <gtest/gtest.h>

#include "core/record_json.h"
#include "base/json_test_util.h"

namespace {

using namespace nyvalo::core;
using nyvalo::base::testing::FailsWith;

TEST(SchemaJson, WritesRecordsAndEnumerations) {
  // Kind and type are written as given even when they disagree, as with an Int kind holding a
  // float type.
  const Schema schema{{{std::string("price"), ColumnKind::Int, ColumnType::Float},
                       {std::string("id"), ColumnKind::Uuid, ColumnType::Uuid}}};
  EXPECT_EQ(to_compact_json(schema),
            R"({"columns":[{"name":"price","kind":"Int","column_type":"float"},)"
            R"({"name":"id","kind":"Uuid","column_type":"uuid"}]})");
  EXPECT_EQ(to_pretty_json(Schema{}), "{\n  \"columns\": []\n}");
  EXPECT_EQ(to_compact_json(ColumnTypeSpec{ColumnType::Vector, 768}), "\"vector:768\"");
  EXPECT_EQ(to_compact_json(ColumnTypeSpec{ColumnType::Timestamp, std::nullopt}), "\"timestamp\"");
  for (ColumnType type : kAllColumnTypes) {
    EXPECT_EQ(from_json_text<ColumnType>(to_compact_json(type)), type);
  }
  for (ColumnKind kind : kAllColumnKinds) {
    EXPECT_EQ(from_json_text<ColumnKind>(to_compact_json(kind)), kind);
  }
  const auto back = from_json_text<Schema>(to_pretty_json(schema));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, schema);
}

TEST(SchemaJson, ReadsColumnDefForms) {
  struct Case {
    std::string text;
    ColumnDef expected;
  };
  // column_type is optional and defaults to Text whatever the kind, in both forms. Unknown members
  // are skipped, and a kind may come wrapped in a one-member object with a null value.
  const Case cases[] = {
      {R"({"kind":"Text","name":"a"})", {std::string("a"), ColumnKind::Text, ColumnType::Text}},
      {R"({"name":"a","kind":"Graph","column_type":"date","extra":[1,{}]})",
       {std::string("a"), ColumnKind::Graph, ColumnType::Date}},
      {R"(["a","Vector"])", {std::string("a"), ColumnKind::Vector, ColumnType::Text}},
      {R"(["a","Vector","vector"])", {std::string("a"), ColumnKind::Vector, ColumnType::Vector}},
      {R"({"name":"a","kind":{"Int":null}})", {std::string("a"), ColumnKind::Int, ColumnType::Text}},
  };
  for (const Case& c : cases) {
    const auto column = from_json_text<ColumnDef>(c.text);
    ASSERT_TRUE(column.has_value()) << c.text << ": " << column.error().message;
    EXPECT_EQ(*column, c.expected) << c.text;
  }
}

TEST(SchemaJson, ReaderErrors) {
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"kind":"Text"})"), "missing field `name`"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"column_type":"int"})"),
                        "missing field `name`"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"name":"a"})"), "missing field `kind`"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"name":"a","name":"b","kind":"Text"})"),
                        "duplicate field `name`"));
  // Names are case-sensitive: "uuid" is not a kind and "Int" is not a type.
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"name":"a","kind":"uuid"})"),
                        "unknown variant `uuid`, expected one of `Uuid`, `Text`, `Int`, "
                        "`Vector`, `Graph`"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"name":"a","kind":"Text","column_type":"Int"})"),
                        "unknown variant `Int`, expected one of `text`, `int`, `float`, `bool`, "
                        "`date`, `timestamp`, `json`, `uuid`, `vector`"));
  // The array form names three elements in its message although two are enough to read.
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"(["a"])"),
                        "invalid length 1, expected struct ColumnDef with 3 elements"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>("true"),
                        "invalid type: boolean `true`, expected struct ColumnDef"));
  EXPECT_TRUE(FailsWith(from_json_text<ColumnDef>(R"({"name":1,"kind":"Text"})"),
                        "invalid type: integer `1`, expected a string"));
  EXPECT_TRUE(FailsWith(from_json_text<Schema>("{}"), "missing field `columns`"));
  EXPECT_TRUE(FailsWith(from_json_text<Schema>("[]"),
                        "invalid length 0, expected struct Schema with 1 element"));
  EXPECT_TRUE(FailsWith(from_json_text<Schema>("null"),
                        "invalid type: null, expected struct Schema"));
  // One column without a kind makes the whole schema fail.
  EXPECT_FALSE(from_json_text<Schema>(R"({"columns":[{"name":"a"}]})").has_value());
}

TEST(SchemaJson, ColumnTypeSpecAcceptsAnyString) {
  // Any string reads by being parsed, so an unknown name falls back to Text rather than failing.
  // Only non-strings are refused.
  EXPECT_EQ(from_json_text<ColumnTypeSpec>(R"("vector:768")"),
            (ColumnTypeSpec{ColumnType::Vector, 768}));
  EXPECT_EQ(from_json_text<ColumnTypeSpec>("\"VECTOR(3)\""),
            (ColumnTypeSpec{ColumnType::Vector, 3}));
  EXPECT_EQ(from_json_text<ColumnTypeSpec>(R"(" BIGINT ")"),
            (ColumnTypeSpec{ColumnType::Int, std::nullopt}));
  EXPECT_EQ(from_json_text<ColumnTypeSpec>(R"("vector:\u0037")"),
            (ColumnTypeSpec{ColumnType::Vector, 7}));  // escapes are decoded first
  EXPECT_EQ(from_json_text<ColumnTypeSpec>(R"("no such type")"),
            (ColumnTypeSpec{ColumnType::Text, std::nullopt}));
  EXPECT_FALSE(from_json_text<ColumnTypeSpec>("768").has_value());
  EXPECT_FALSE(from_json_text<ColumnTypeSpec>("null").has_value());
}

}  // namespace

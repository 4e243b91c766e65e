/*
 * Checks naming and parsing in core/schema.h. Type and kind names must read back through their
 * from_name functions, column_kind_of groups types into kinds, and parse_base_type reads SQL-style
 * type names. ColumnTypeSpec has two text forms: an SQL-like one read by parse and written by
 * sql_name, and a manifest one read by from_manifest_str and written by manifest_str. Each form
 * must read back what it writes, for every type and for vector dimensions up to the uint32
 * maximum.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

namespace {

using nyvalo::core::ColumnKind;
using nyvalo::core::ColumnType;
using nyvalo::core::ColumnTypeSpec;
using nyvalo::core::parse_base_type;

TEST(ColumnTypes, NamesRoundTripExactly) {
  for (ColumnType type : nyvalo::core::kAllColumnTypes) {
    EXPECT_EQ(nyvalo::core::column_type_from_name(nyvalo::core::column_type_name(type)), type);
  }
  // Names are case-exact: a capitalized "Text" is no type name and a lower-case "uuid" is no kind
  // name.
  EXPECT_FALSE(nyvalo::core::column_type_from_name("Text"));
  for (ColumnKind kind : nyvalo::core::kAllColumnKinds) {
    EXPECT_EQ(nyvalo::core::column_kind_from_name(nyvalo::core::column_kind_name(kind)), kind);
  }
  EXPECT_FALSE(nyvalo::core::column_kind_from_name("uuid"));
  // Float falls under the Int kind and Timestamp under the Text kind.
  EXPECT_EQ(nyvalo::core::column_kind_of(ColumnType::Float), ColumnKind::Int);
  EXPECT_EQ(nyvalo::core::column_kind_of(ColumnType::Uuid), ColumnKind::Uuid);
  EXPECT_EQ(nyvalo::core::column_kind_of(ColumnType::Vector), ColumnKind::Vector);
  EXPECT_EQ(nyvalo::core::column_kind_of(ColumnType::Timestamp), ColumnKind::Text);
}

TEST(ColumnTypes, ParseBaseType) {
  // Input is trimmed of Unicode White_Space and matched case-insensitively, with any parenthesized
  // argument dropped. "int(" still matches, but "(int)", "double precision" and "vectors" do not.
  // An unmatched or empty name gives Text.
  const std::pair<std::string, ColumnType> cases[] = {
      {" bigint ", ColumnType::Int},
      {"Decimal(10, 2)", ColumnType::Float},
      {"varchar(255)", ColumnType::Text},
      {"double precision", ColumnType::Text},
      {"(int)", ColumnType::Text},
      {"int(", ColumnType::Int},
      {"", ColumnType::Text},
      {"jsonb", ColumnType::Json},
      {"datetime", ColumnType::Timestamp},
      {"VECTOR(768)", ColumnType::Vector},
      {"vectors", ColumnType::Text},
      {"\xC2\xA0smallint\t", ColumnType::Int},  // no-break space is White_Space
      {"\xE2\x80\x8B" "int", ColumnType::Text},  // zero-width space is not
      {"int\xC3", ColumnType::Text},             // invalid byte kept, no overread
      {"BoOlEaN", ColumnType::Bool},
      {"uuid", ColumnType::Uuid},
      {"real", ColumnType::Float},
      {"date", ColumnType::Date},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(parse_base_type(text), type) << text;
}

TEST(ColumnTypeSpec, ParseInputForm) {
  constexpr auto none = std::nullopt;
  // A vector dimension is read between ( or [ and ) or ], even when the brackets mismatch, and may
  // carry a + sign. It must fit in uint32, so 4294967296 gives none. A bad or missing dimension
  // keeps the Vector base. "vectors" gives Vector here, unlike in parse_base_type. Only vectors
  // carry a dimension, so float(53) has none.
  const std::tuple<std::string, ColumnType, std::optional<uint32_t>> cases[] = {
      {"vector [ 768 ]", ColumnType::Vector, 768},
      {"VECTOR(3]", ColumnType::Vector, 3},
      {"VECTOR()", ColumnType::Vector, none},
      {"VECTOR(-3)", ColumnType::Vector, none},
      {"VECTOR(+7)", ColumnType::Vector, 7},
      {"VECTOR(+)", ColumnType::Vector, none},
      {"VECTOR(4294967295)", ColumnType::Vector, 4294967295u},
      {"VECTOR(4294967296)", ColumnType::Vector, none},
      {"VECTOR(0)", ColumnType::Vector, 0},
      {"VECTOR(7 8)", ColumnType::Vector, none},
      {"VECTOR 12", ColumnType::Vector, none},
      {"vectors", ColumnType::Vector, none},
      {"Vector", ColumnType::Vector, none},
      {"float(53)", ColumnType::Float, none},
      {"  ", ColumnType::Text, none},
      {"VECTO", ColumnType::Text, none},
      {"vector(\xC2\xA0" "5\xE3\x80\x80)", ColumnType::Vector, 5},
  };
  for (const auto& [text, base, dim] : cases) {
    const ColumnTypeSpec spec = ColumnTypeSpec::parse(text);
    EXPECT_EQ(spec.base, base) << text;
    EXPECT_EQ(spec.dim, dim) << text;
  }
}

TEST(ColumnTypeSpec, ManifestForm) {
  constexpr auto none = std::nullopt;
  // In the manifest form the digits must follow the colon directly. A space or minus there, or a
  // capitalized prefix, leaves the base but drops the dimension. The bracket form is read here
  // too.
  const std::tuple<std::string, ColumnType, std::optional<uint32_t>> cases[] = {
      {"vector:768", ColumnType::Vector, 768},
      {"vector:", ColumnType::Vector, none},
      {"vector: 768", ColumnType::Vector, none},
      {"vector:+9", ColumnType::Vector, 9},
      {"vector:-9", ColumnType::Vector, none},
      {"vector:99999999999", ColumnType::Vector, none},
      {" vector ", ColumnType::Vector, none},
      {"Vector:768", ColumnType::Vector, none},
      {" int ", ColumnType::Int, none},
      {"VECTOR[16]", ColumnType::Vector, 16},
      {"timestamp", ColumnType::Timestamp, none},
      {"something", ColumnType::Text, none},
  };
  for (const auto& [text, base, dim] : cases) {
    const ColumnTypeSpec spec = ColumnTypeSpec::from_manifest_str(text);
    EXPECT_EQ(spec.base, base) << text;
    EXPECT_EQ(spec.dim, dim) << text;
  }
}

TEST(ColumnTypeSpec, PrintsAndReadsBack) {
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Vector, 768}).manifest_str(), "vector:768");
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Vector, 768}).sql_name(), "vector(768)");
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Vector, std::nullopt}).manifest_str(), "vector");
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Vector, std::nullopt}).sql_name(), "vector");
  // A dimension on a non-vector type is dropped when printing.
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Int, 5}).manifest_str(), "int");
  EXPECT_EQ((ColumnTypeSpec{ColumnType::Int, 5}).sql_name(), "int");

  std::vector<ColumnTypeSpec> specs;
  for (ColumnType type : nyvalo::core::kAllColumnTypes) specs.push_back({type, std::nullopt});
  // The smallest and largest dimensions both read back from both forms.
  for (uint32_t dim : {0u, 1u, 768u, 4294967295u}) specs.push_back({ColumnType::Vector, dim});
  for (const ColumnTypeSpec& spec : specs) {
    EXPECT_EQ(ColumnTypeSpec::from_manifest_str(spec.manifest_str()), spec) << spec.manifest_str();
    EXPECT_EQ(ColumnTypeSpec::parse(spec.sql_name()), spec) << spec.sql_name();
  }
}

}  // namespace

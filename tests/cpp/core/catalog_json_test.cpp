/*
 * Tests the JSON form of TableManifest and CompressionConfig. to_compact_json and to_pretty_json
 * write the fields in a fixed order, and from_json_text reads them back from an object or a
 * positional array. Read failures are matched with FailsWith, which checks the message and accepts
 * any line and column suffix.
 */
#include <gtest/gtest.h>

#include "core/catalog.h"
#include "core/compression.h"
#include "core/record_json.h"
#include "base/json_test_util.h"

namespace {

using namespace nyvalo::core;
using nyvalo::base::testing::FailsWith;

// A manifest with most fields set. The segments include 4294967295, the largest u32, so the upper
// bound is exercised.
TableManifest sample_manifest() {
  TableManifest m;
  m.name = std::string("docs");
  m.schema.columns = {{std::string("tag"), ColumnKind::Text, ColumnType::Text}};
  m.index_mode = IndexMode::Hybrid;
  m.vector_dim = 384;
  m.sparse_enabled = true;
  m.compression = {true, 4096};
  m.segments = {0, 1, 4294967295u};
  return m;
}

// The exact compact text of sample_manifest: no spaces, fields in this order, the enum written as
// its name. graph_enabled is written as false although the sample never sets it.
constexpr std::string_view kSampleText =
    R"({"name":"docs","schema":{"columns":[{"name":"tag","kind":"Text","column_type":"text"}]},)"
    R"("index_mode":"Hybrid","vector_dim":384,"sparse_enabled":true,"graph_enabled":false,)"
    R"("compression":{"enabled":true,"block_size":4096},"segments":[0,1,4294967295]})";

TEST(CatalogJson, WritesAndReadsBack) {
  const TableManifest m = sample_manifest();
  EXPECT_EQ(to_compact_json(m), kSampleText);
  // Both the compact and the pretty text must read back equal to the original manifest.
  for (const std::string& text : {to_compact_json(m), to_pretty_json(m)}) {
    const auto back = from_json_text<TableManifest>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m);
  }
  // Pretty form uses a two-space indent and a space after each colon, with no trailing newline.
  EXPECT_EQ(to_pretty_json(CompressionConfig{false, 0}),
            "{\n  \"enabled\": false,\n  \"block_size\": 0\n}");
  for (IndexMode mode : {IndexMode::Text, IndexMode::Hybrid, IndexMode::Vector}) {
    EXPECT_EQ(from_json_text<IndexMode>(to_compact_json(mode)), mode);
  }
}

TEST(CatalogJson, VectorDimIsOptional) {
  const std::string body =
      R"("name":"t","schema":{"columns":[]},"index_mode":"Text","sparse_enabled":false,)"
      R"("graph_enabled":true,"compression":{"block_size":1,"enabled":false},"segments":[])";
  // vector_dim may be absent or null. Either way it reads as empty and is written back as null
  // rather than left out. compression's fields are accepted here in reverse order.
  for (const std::string& text : {"{" + body + "}", "{" + body + R"(,"vector_dim":null})"}) {
    const auto m = from_json_text<TableManifest>(text);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_FALSE(m->vector_dim.has_value());
    EXPECT_TRUE(m->graph_enabled);
    EXPECT_NE(to_compact_json(*m).find(R"("vector_dim":null)"), std::string::npos);
  }
  // The array form is positional over the eight fields. Schema is given as [columns] and
  // compression as [enabled, block_size].
  const auto array_form = from_json_text<TableManifest>(
      R"(["t",[[]],"Vector",null,false,false,[true,8],[3]])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  EXPECT_EQ(array_form->index_mode, IndexMode::Vector);
  EXPECT_EQ(array_form->compression, (CompressionConfig{true, 8}));
  EXPECT_EQ(array_form->segments, std::vector<uint32_t>{3});
}

TEST(CatalogJson, ReaderErrors) {
  const std::string text(kSampleText);
  // Erases the first occurrence of member from the sample text. Each member string carries its
  // comma, so what remains is still well-formed JSON.
  const auto without = [&](std::string_view member) {
    std::string t = text;
    t.erase(t.find(member), member.size());
    return t;
  };
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(without(R"(,"segments":[0,1,4294967295])")),
                        "missing field `segments`"));
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(without(R"("name":"docs",)")),
                        "missing field `name`"));
  // Both schema and compression missing: the first in declaration order is named.
  EXPECT_TRUE(FailsWith(
      from_json_text<TableManifest>(R"({"name":"x","index_mode":"Text","sparse_enabled":true,)"
                                    R"("graph_enabled":true,"segments":[]})"),
      "missing field `schema`"));
  // Removing block_size from the nested compression object names that inner field.
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(without(R"(,"block_size":4096)")),
                        "missing field `block_size`"));
  EXPECT_TRUE(FailsWith(from_json_text<CompressionConfig>(R"({"enabled":true})"),
                        "missing field `block_size`"));
  EXPECT_TRUE(FailsWith(from_json_text<CompressionConfig>(R"({})"), "missing field `enabled`"));
  EXPECT_TRUE(FailsWith(from_json_text<CompressionConfig>(R"([true])"),
                        "invalid length 1, expected struct CompressionConfig with 2 elements"));
  EXPECT_TRUE(FailsWith(from_json_text<CompressionConfig>(R"("on")"),
                        "invalid type: string \"on\", expected struct CompressionConfig"));
  // Types are strict: the integer 1 is not accepted as a boolean.
  EXPECT_TRUE(FailsWith(from_json_text<CompressionConfig>(R"({"enabled":1,"block_size":1})"),
                        "invalid type: integer `1`, expected a boolean"));
  // An array shorter than eight elements is rejected by its length instead of filling defaults.
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(R"(["t",[[]],"Vector",null,false,false])"),
                        "invalid length 6, expected struct TableManifest with 8 elements"));
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>("[]"),
                        "invalid length 0, expected struct TableManifest with 8 elements"));
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>("1.5"),
                        "invalid type: floating point `1.5`, expected struct TableManifest"));
  // Variant names must match exactly, including case.
  std::string hybrid_lower = text;
  hybrid_lower.replace(hybrid_lower.find("Hybrid"), 6, "hybrid");
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(hybrid_lower),
                        "unknown variant `hybrid`, expected one of `Text`, `Hybrid`, `Vector`"));
  std::string twice = text;
  // Inserted before the closing brace, a second graph_enabled is reported as a duplicate even
  // though its value differs from the first.
  twice.insert(twice.size() - 1, R"(,"graph_enabled":true)");
  EXPECT_TRUE(FailsWith(from_json_text<TableManifest>(twice), "duplicate field `graph_enabled`"));
  std::string too_big = text;
  // 4294967296 is one past the u32 range and -1 is not a valid block_size. Both must fail, but the
  // message is not checked.
  too_big.replace(too_big.find("4294967295"), 10, "4294967296");
  EXPECT_FALSE(from_json_text<TableManifest>(too_big).has_value());
  EXPECT_FALSE(from_json_text<CompressionConfig>(R"({"enabled":true,"block_size":-1})").has_value());
}

}  // namespace

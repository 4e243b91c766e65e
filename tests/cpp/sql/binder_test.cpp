/*
 * Checks how the binder applies CREATE TABLE, CREATE INDEX and DROP TABLE statements to its
 * in-memory catalog, and how the catalog store saves and loads catalog.json in a directory.
 * Statements change the catalog in order, and a failing statement stops the rest. Saving writes
 * through a .tmp file that is gone afterwards. Binder::open records any load failure, and that
 * failure then blocks every save so an unreadable file is never overwritten.
 */
#include "sql/binder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sql/catalog_store.h"
#include "sql_test_util.h"

namespace {

using namespace nyvalo::sql;
using nyvalo::Status;
using nyvalo::core::ColumnDef;
using nyvalo::core::ColumnKind;
using nyvalo::core::ColumnType;
using nyvalo::core::IndexMode;
using nyvalo::core::TableManifest;
using nyvalo::sql::testing::TempDir;

// Columns are given as name and type-word pairs, and an optional namespace can be set, as parsed
// statements would carry them.
Stmt create_table(std::string name, std::string using_word,
                  std::vector<std::pair<std::string, std::string>> columns = {},
                  std::optional<std::string> ns = std::nullopt) {
  return Stmt{Stmt::CreateTable{std::move(name), std::move(using_word), std::move(columns), std::move(ns)}};
}

// The index name and column are fixed; only the table and the USING word vary between cases.
Stmt create_index(std::string table, std::string using_word) {
  return Stmt{Stmt::CreateIndex{"IDX", std::move(table), "EMB", std::move(using_word), std::nullopt}};
}

// Binary mode keeps the bytes exact, so comparisons against saved text see no newline translation.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Binder, CreateTableBuildsTheEntry) {
  Binder binder;
  // GRAPH columns become plain text columns and switch graph_enabled on. DATE keeps the Text kind
  // but gets the Date type. HYBRID switches sparse on, and VECTOR(4) leaves vector_dim unset.
  ASSERT_TRUE(binder.bind(create_table("t", "HYBRID", {{"title", "TEXT"}, {"emb", "VECTOR(4)"},
                                                       {"g", "GRAPH"}, {"n", "BIGINT"},
                                                       {"id", "UUID"}, {"d", "DATE"}})));
  const TableManifest* t = binder.catalog().get("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->index_mode, IndexMode::Hybrid);
  EXPECT_EQ(t->schema.columns,
            (std::vector<ColumnDef>{{"title", ColumnKind::Text, ColumnType::Text},
                                    {"emb", ColumnKind::Vector, ColumnType::Vector},
                                    {"g", ColumnKind::Text, ColumnType::Text},
                                    {"n", ColumnKind::Int, ColumnType::Int},
                                    {"id", ColumnKind::Uuid, ColumnType::Uuid},
                                    {"d", ColumnKind::Text, ColumnType::Date}}));
  EXPECT_TRUE(t->graph_enabled);
  EXPECT_TRUE(t->sparse_enabled);
  EXPECT_FALSE(t->vector_dim.has_value());
  EXPECT_EQ(t->compression.enabled, false);
  EXPECT_EQ(t->compression.block_size, 0u);
  EXPECT_TRUE(t->segments.empty());

  // A second CREATE TABLE replaces the entry whole; a namespace becomes part of the name.
  ASSERT_TRUE(binder.bind(create_table("t", "text")));
  // The lowercase "text" was accepted, so USING words match without regard to case. The
  // replacement also drops the old columns and the graph switch.
  EXPECT_EQ(binder.catalog().get("t")->index_mode, IndexMode::Text);
  EXPECT_TRUE(binder.catalog().get("t")->schema.columns.empty());
  EXPECT_FALSE(binder.catalog().get("t")->graph_enabled);
  ASSERT_TRUE(binder.bind(create_table("docs", "VECTOR", {}, "app")));
  // With a namespace, the entry is stored under "namespace.name".
  ASSERT_NE(binder.catalog().get("app.docs"), nullptr);
  EXPECT_EQ(binder.catalog().get("app.docs")->index_mode, IndexMode::Vector);
}

TEST(Binder, StopsAtTheFirstFailure) {
  Binder binder;
  const std::vector<Stmt> stmts = {create_table("a", "TEXT"), create_table("b", "nope"),
                                   create_table("c", "HYBRID")};
  // Statement "a" stays applied and "c" never runs. The error repeats the USING word in capitals,
  // and BM25 is valid for CREATE INDEX but not for CREATE TABLE.
  const Status status = binder.bind(stmts);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "unsupported CREATE TABLE USING NOPE");
  EXPECT_NE(binder.catalog().get("a"), nullptr);
  EXPECT_EQ(binder.catalog().get("b"), nullptr);
  EXPECT_EQ(binder.catalog().get("c"), nullptr);
  EXPECT_EQ(binder.bind(create_table("t", "BM25")).error().message, "unsupported CREATE TABLE USING BM25");
}

TEST(Binder, CreateIndexChangesModeAndSetsSwitches) {
  struct Case {
    std::string method;
    IndexMode mode;
    bool sparse;
    bool graph;
  };
  // Vector methods leave sparse at false, text and hybrid methods set it, and only diskann sets
  // graph.
  const Case cases[] = {
      {"ann", IndexMode::Vector, false, false},   {"IVF", IndexMode::Vector, false, false},
      {"HNSW", IndexMode::Vector, false, false},  {"dense", IndexMode::Vector, false, false},
      {"VECTOR", IndexMode::Vector, false, false}, {"bm25", IndexMode::Text, true, false},
      {"TEXT", IndexMode::Text, true, false},     {"sparse", IndexMode::Text, true, false},
      {"SPLADE", IndexMode::Text, true, false},   {"seismic", IndexMode::Text, true, false},
      {"hybrid", IndexMode::Hybrid, true, false}, {"diskann", IndexMode::Vector, false, true},
  };
  for (const Case& c : cases) {
    Binder binder;
    ASSERT_TRUE(binder.bind(create_table("t", "HYBRID")));
    // Sparse is cleared first so each case shows whether its method sets it rather than inheriting
    // it from HYBRID.
    binder.catalog().get_mut("t")->sparse_enabled = false;
    ASSERT_TRUE(binder.bind(create_index("t", c.method))) << c.method;
    const TableManifest* t = binder.catalog().get("t");
    EXPECT_EQ(t->index_mode, c.mode) << c.method;
    EXPECT_EQ(t->sparse_enabled, c.sparse) << c.method;
    EXPECT_EQ(t->graph_enabled, c.graph) << c.method;
  }
  // Switches are set, never cleared; an unknown method fails and leaves the entry.
  Binder binder;
  ASSERT_TRUE(binder.bind(create_table("t", "HYBRID", {{"g", "GRAPH"}})));
  // HNSW changes the mode but keeps both the sparse and graph switches the table already had.
  ASSERT_TRUE(binder.bind(create_index("t", "HNSW")));
  EXPECT_TRUE(binder.catalog().get("t")->graph_enabled);
  EXPECT_TRUE(binder.catalog().get("t")->sparse_enabled);
  // The snapshot shows that the failing method leaves every field of the entry untouched.
  const TableManifest before = *binder.catalog().get("t");
  EXPECT_EQ(binder.bind(create_index("t", "foo")).error().message, "unsupported CREATE INDEX USING FOO");
  EXPECT_EQ(*binder.catalog().get("t"), before);
}

TEST(Binder, CreateIndexWithoutEntryDoesNothing) {
  Binder binder;
  ASSERT_TRUE(binder.bind(create_table("docs", "TEXT", {}, "app")));
  const TableManifest before = *binder.catalog().get("app.docs");
  // No entry is named "docs", since it lives as "app.docs". The statement succeeds without
  // checking its method, which shows the method is only checked once an entry is found.
  EXPECT_TRUE(binder.bind(create_index("docs", "foo")));
  EXPECT_TRUE(binder.bind(create_index("missing", "HNSW")));
  EXPECT_EQ(*binder.catalog().get("app.docs"), before);
  EXPECT_EQ(binder.catalog().size(), 1u);
  // DROP TABLE on the unqualified name finds nothing and still succeeds.
  EXPECT_TRUE(binder.bind(Stmt{Stmt::DropTable{"docs"}}));
  EXPECT_EQ(binder.catalog().size(), 1u);
}

TEST(CatalogStore, SavesSortedAndLoadsBack) {
  TempDir dir;
  // A directory without catalog.json loads as an empty catalog, not an error.
  auto loaded = catalog_store::load_catalog(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->empty());

  nyvalo::core::Catalog empty;
  ASSERT_TRUE(catalog_store::save_catalog(dir.path(), empty));
  // An empty catalog saves as "[]" exactly.
  EXPECT_EQ(read_file(dir.path() / "catalog.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "catalog.json.tmp"));

  Binder binder;
  for (const char* name : {"zeta", "alpha", "mid", "beta"}) {
    ASSERT_TRUE(binder.bind(create_table(name, "TEXT", {{"n", "INT"}})));
  }
  ASSERT_TRUE(binder.save_catalog(dir.path()));
  const std::string text = read_file(dir.path() / "catalog.json");
  // Entries are saved sorted by name, whatever the order they were bound in, with two-space
  // indentation and no trailing newline.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"name\": \"alpha\",\n    \"schema\": {")) << text;
  EXPECT_LT(text.find("\"alpha\""), text.find("\"beta\""));
  EXPECT_LT(text.find("\"beta\""), text.find("\"mid\""));
  EXPECT_LT(text.find("\"mid\""), text.find("\"zeta\""));
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "catalog.json.tmp"));

  loaded = catalog_store::load_catalog(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->size(), 4u);
  for (const TableManifest& entry : binder.catalog().iter_tables()) {
    ASSERT_NE(loaded->get(entry.name), nullptr);
    EXPECT_EQ(*loaded->get(entry.name), entry);
  }
}

TEST(CatalogStore, LoadRules) {
  TempDir dir;
  const auto path = dir.path() / "catalog.json";
  // Surrounding whitespace is accepted.
  write_file(path, " [] ");
  auto loaded = catalog_store::load_catalog(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  // A later entry of the same name replaces the earlier one; unknown keys are ignored.
  write_file(path, R"([{"name":"t","schema":{"columns":[]},"index_mode":"Text","vector_dim":null,)"
                   R"("sparse_enabled":true,"graph_enabled":false,"compression":{"enabled":false,"block_size":0},)"
                   R"("segments":[]},{"name":"t","schema":{"columns":[]},"index_mode":"Vector",)"
                   R"("vector_dim":8,"sparse_enabled":true,"graph_enabled":false,"extra":1,)"
                   R"("compression":{"enabled":false,"block_size":0},"segments":[1]}])");
  loaded = catalog_store::load_catalog(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->get("t")->index_mode, IndexMode::Vector);
  EXPECT_EQ(loaded->get("t")->vector_dim, 8u);

  // In order, these reject a top-level object, a non-object entry, truncated input, text that is
  // not JSON, and trailing content after the array.
  for (std::string_view bad : {"{}", "[1]", "[", "not json", "[] []"}) {
    write_file(path, bad);
    EXPECT_FALSE(catalog_store::load_catalog(dir.path())) << bad;
  }
}

TEST(CatalogStore, UnreadableCatalogIsNeverReplaced) {
  TempDir dir;
  const auto path = dir.path() / "catalog.json";
  const std::string damaged = "[{\"name\": \"keep\"";
  write_file(path, damaged);
  // Open keeps going with an empty catalog and records the parse failure instead of failing.
  Binder binder = Binder::open(dir.path());
  ASSERT_TRUE(binder.load_error().has_value());
  EXPECT_TRUE(binder.catalog().empty());
  ASSERT_TRUE(binder.bind(create_table("fresh", "TEXT")));
  const Status saved = binder.save_catalog(dir.path());
  ASSERT_FALSE(saved);
  // The save is refused with the load error's own message, and the damaged bytes stay as they
  // were.
  EXPECT_EQ(saved.error().message, *binder.load_error());
  EXPECT_EQ(read_file(path), damaged);

  // A directory in place of the file is an error too, not an empty catalog.
  TempDir other;
  // A directory where catalog.json should be fails to load and is recorded by Binder::open as a
  // load error.
  std::filesystem::create_directory(other.path() / "catalog.json");
  EXPECT_FALSE(catalog_store::load_catalog(other.path()));
  EXPECT_TRUE(Binder::open(other.path()).load_error().has_value());

  // A readable catalog opens with its entries and saves normally.
  TempDir good;
  Binder first;
  ASSERT_TRUE(first.bind(create_table("a", "TEXT")));
  ASSERT_TRUE(first.save_catalog(good.path()));
  // Reopening reads the saved entry, so the next save holds both "a" and "b".
  Binder reopened = Binder::open(good.path());
  EXPECT_FALSE(reopened.load_error().has_value());
  EXPECT_NE(reopened.catalog().get("a"), nullptr);
  ASSERT_TRUE(reopened.bind(create_table("b", "TEXT")));
  ASSERT_TRUE(reopened.save_catalog(good.path()));
  EXPECT_EQ(catalog_store::load_catalog(good.path())->size(), 2u);

  // A missing directory fails the save.
  EXPECT_FALSE(catalog_store::save_catalog(good.path() / "missing", first.catalog()));
}

}  // namespace

// SELECT execution: the choice of path, the table scan, the row-shaping steps, EXPLAIN lines and
// the retrieval path's batch, budgets and clauses.
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/clauses.h"
#include "engine/sql_exec/retrieval.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dag_test_util.h"
#include "engine/sql_exec/explain.h"
#include "engine/persist/view_store.h"
#include "engine/persist/table_settings.h"
#include "engine/sql_exec/rows.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

using sql_exec::SqlSearchResult;
using testing::column_names;
using testing::doc_of;
using testing::id_column;
using testing::select_of;
using testing::text_column;
using Ids = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

// Rows of a SELECT that must answer rows.
SqlSearchResult rows_of(DagRunner& runner, std::string_view sql) {
  // Fails the test and returns empty rows when the statement errors or answers something other
  // than rows, such as an aggregate table.
  auto result = sql_exec::run_select(runner, select_of(sql));
  EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
  if (!result) return {};
  const auto* rows = std::get_if<SqlSearchResult>(&*result);
  EXPECT_NE(rows, nullptr) << sql;
  return rows != nullptr ? *rows : SqlSearchResult{};
}

// Returns the error text, or empty text when the statement succeeds, a case EXPECT_FALSE has
// already flagged.
std::string error_of(DagRunner& runner, std::string_view sql) {
  auto result = sql_exec::run_select(runner, select_of(sql));
  EXPECT_FALSE(result) << sql;
  return result ? std::string() : result.error().message;
}

// An in-memory table "t" of products: ids 5, 2, 9, 4, 7 with title, category and price.
class SqlScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids go in out of order (5, 2, 9, 4, 7) so the scans can show ascending output, and id 4 has
    // no price, so it is the missing value in sorts and filters.
    testing::put_docs(*runner_, "t",
                      {
                          {5, doc_of("red apple", {{"title", "Apple"}, {"category", "fruit"}, {"price", "60"}})},
                          {2, doc_of("green pear", {{"title", "pear"}, {"category", "fruit"}, {"price", "9"}})},
                          {9, doc_of("blue car", {{"title", "Car"}, {"category", "toy"}, {"price", "100"}})},
                          {4, doc_of("old boat", {{"title", "boat"}, {"category", "toy"}})},
                          {7, doc_of("fresh fig", {{"title", "fig"}, {"category", "fruit"}, {"price", "60"}})},
                      });
  }

  std::unique_ptr<DagRunner> runner_ = DagRunner::create();
};

TEST_F(SqlScanTest, ScanAnswersAscendingIdsAndPages) {
  const auto all = rows_of(*runner_, "SELECT * FROM t");
  // A plain scan gives every row score 0 and lists the ids in ascending order.
  EXPECT_EQ(all.candidates.ids, (Ids{2, 4, 5, 7, 9}));
  EXPECT_EQ(all.candidates.scores, std::vector<float>(5, 0.0f));
  // SELECT * gives id, score and text only; the metadata fields are not expanded into columns.
  EXPECT_EQ(column_names(all), (Texts{"id", "score", "text"}));
  EXPECT_EQ(text_column(all, "text"), (Texts{"green pear", "old boat", "red apple", "fresh fig", "blue car"}));
  // explain stays empty unless the statement asks for EXPLAIN.
  EXPECT_FALSE(all.explain);

  // LIMIT 0 still returns one row, the first id.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t LIMIT 0").candidates.ids, (Ids{2}));
  // Offset 3 into 2, 4, 5, 7, 9 starts at 7.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t LIMIT 2 OFFSET 3").candidates.ids, (Ids{7, 9}));
  // An offset equal to the row count gives empty candidates and columns that are empty, not
  // missing.
  const auto past = rows_of(*runner_, "SELECT * FROM t OFFSET 5");
  EXPECT_TRUE(past.candidates.empty());
  EXPECT_EQ(id_column(past, "id"), Ids{});
  EXPECT_EQ(text_column(past, "text"), Texts{});
  // All scores are equal, so ordering by score keeps the id order.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY score DESC").candidates.ids, (Ids{2, 4, 5, 7, 9}));
  // The WHERE runs inside the scan; a bounded page of the ids that pass.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE price > 50 LIMIT 2").candidates.ids, (Ids{5, 7}));
  // price > 50 passes 5, 7 and 9 (4 has no price), and offset 2 skips 5 and 7.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE price > 50 LIMIT 1 OFFSET 2").candidates.ids, (Ids{9}));
  // The AND cuts ids 5, 7 and 9 down to the fruit ones.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id >= 5 AND category = 'fruit'").candidates.ids, (Ids{5, 7}));
  // GROUP BY answers an aggregate table, not rows: a count of 3 fruit and 2 toys.
  const auto groups = sql_exec::run_select(*runner_, select_of("SELECT category, COUNT(*) FROM t GROUP BY category"));
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(std::get<olap::AggregateTable>(*groups).values, (std::vector<std::vector<double>>{{3.0}, {2.0}}));

  // A table that does not exist is refused, and the refusal registers nothing.
  EXPECT_EQ(error_of(*runner_, "SELECT * FROM nothing"), "unknown table nothing");
  EXPECT_EQ(error_of(*runner_, "SELECT COUNT(*) FROM nothing"), "unknown table nothing");
  EXPECT_EQ(error_of(*runner_, "EXPLAIN SELECT * FROM nothing"), "unknown table nothing");
  EXPECT_EQ(error_of(*runner_, "WITH a AS (SELECT * FROM nothing) SELECT * FROM a"), "unknown table nothing");
  // The refused lookups must not leave an empty table named nothing behind.
  EXPECT_EQ(runner_->corpus().table("nothing"), nullptr);
  // A CTE over an existing table pages like the table itself.
  EXPECT_EQ(rows_of(*runner_, "WITH a AS (SELECT * FROM t) SELECT id FROM a LIMIT 1").candidates.ids, (Ids{2}));
}

TEST_F(SqlScanTest, IdLookups) {
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id = 7").candidates.ids, (Ids{7}));
  // Duplicates in IN collapse and the ids come back ascending.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id IN (9, 2, 9)").candidates.ids, (Ids{2, 9}));
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id = 5 OR id = 5").candidates.ids, (Ids{5}));
  // Id 3 does not exist, so the lookup finds nothing.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id IN (3, 3)").candidates.ids, Ids{});
  // A non-numeric id matches nothing rather than raising an error.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id = 'x7'").candidates.ids, Ids{});
  // The spaces around the number are trimmed before the id is parsed.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t WHERE id = ' 4 '").candidates.ids, (Ids{4}));

  struct Case {
    const char* where;
    std::optional<Ids> ids;
  };
  // direct_id_lookup returns the raw id list, duplicates and absent ids kept, for equalities, IN
  // and ORs of these on id; any other shape, or a non-numeric value, gives nullopt.
  const Case cases[] = {
      {"id = 7", Ids{7}},
      {"id = '+7'", Ids{7}},
      {"id IN (3, 3)", Ids{3, 3}},
      {"id IN (1, 2) OR id = 3", Ids{1, 2, 3}},
      {"id = 'x7'", std::nullopt},
      {"id > 7", std::nullopt},
      {"ID2 = 7", std::nullopt},
      {"id = 1 OR price = 2", std::nullopt},
      {"id = 1 AND id = 2", std::nullopt},
      {"id BETWEEN 1 AND 2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto stmt = select_of(std::string("SELECT * FROM t WHERE ") + c.where);
    // where_clause is dereferenced, so every case must carry a WHERE.
    EXPECT_EQ(sql_exec::direct_id_lookup(*stmt.where_clause), c.ids) << c.where;
  }
}

TEST_F(SqlScanTest, OrderByDistinctProjectionJoin) {
  // Undeclared price orders by bytes: missing, "100", "60", "60", "9".
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY price").candidates.ids, (Ids{4, 9, 5, 7, 2}));
  // DESC keeps equal prices in their previous order.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY price DESC").candidates.ids, (Ids{2, 5, 7, 9, 4}));
  // lower(title) sorts apple, boat, car, fig, pear, ignoring the capitals of Apple and Car.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY lower(title)").candidates.ids, (Ids{5, 4, 9, 7, 2}));
  // By length descending: Apple 5, pear and boat 4, fig and Car 3, with ties kept in id order (2
  // before 4, 7 before 9).
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY length(title) DESC").candidates.ids, (Ids{5, 2, 4, 7, 9}));
  // Ordering by id gives the same order as the scan.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t ORDER BY id").candidates.ids, (Ids{2, 4, 5, 7, 9}));

  // DISTINCT keeps the first row of each key in id order: id 2 for fruit and id 4 for toy.
  EXPECT_EQ(rows_of(*runner_, "SELECT DISTINCT category FROM t").candidates.ids, (Ids{2, 4}));
  // All five rows differ in full, so none is dropped.
  EXPECT_EQ(rows_of(*runner_, "SELECT DISTINCT * FROM t").candidates.ids.size(), 5u);
  // By bytes the prices run missing, 100, 60, 9, and the second 60 (id 7) is dropped.
  EXPECT_EQ(rows_of(*runner_, "SELECT DISTINCT price FROM t ORDER BY price").candidates.ids, (Ids{4, 9, 5, 2}));

  // Outputs are keyed by name: two of one name are refused.
  EXPECT_EQ(error_of(*runner_, "SELECT id, id, title AS id FROM t LIMIT 2"), "output column id is named twice");
  EXPECT_EQ(error_of(*runner_, "SELECT DISTINCT title, upper(title) AS title FROM t"),
            "output column title is named twice");
  // Renaming title to id is allowed because no other output is named id, upper(title) keeps its
  // expression text as its name, and an unknown column comes back as empty strings.
  const auto renamed = rows_of(*runner_, "SELECT title AS id, score AS s, upper(title), missing FROM t LIMIT 2");
  EXPECT_EQ(column_names(renamed), (Texts{"id", "s", "upper(title)", "missing"}));
  EXPECT_EQ(text_column(renamed, "id"), (Texts{"pear", "boat"}));
  EXPECT_EQ(text_column(renamed, "upper(title)"), (Texts{"PEAR", "BOAT"}));
  EXPECT_EQ(text_column(renamed, "missing"), (Texts{"", ""}));
  // The score column keeps float values under its alias s.
  EXPECT_TRUE(std::holds_alternative<std::vector<float>>(renamed.columns[1].second));

  // Two cats rows are both named fruit, yet each fruit product comes back once, ascending.
  testing::put_docs(*runner_, "cats", {{1, doc_of("", {{"name", "fruit"}})}, {2, doc_of("", {{"name", "fruit"}})}});
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t JOIN cats ON t.category = cats.name").candidates.ids,
            (Ids{2, 5, 7}));
  // Joining an unknown table gives no rows rather than an error.
  EXPECT_EQ(rows_of(*runner_, "SELECT id FROM t JOIN nowhere ON t.category = nowhere.name").candidates.ids, Ids{});
}

TEST(SqlRowShaping, TypedOrderAndStableSortUnderAnyComparator) {
  // Declared int: the missing value (empty text, by bytes) first, then 9, then 10.
  core::CandidateSet set;
  // Every score is 0, so only the metadata sort decides the order.
  for (uint64_t id : {1, 2, 3}) set.push(id, 0.0f);
  const sql_exec::StatementDocs docs = sql_exec::StatementDocs::from(std::vector<index::DocEntry>
      {{1, doc_of("", {{"price", "10"}})}, {2, doc_of("", {{"price", "9"}})}, {3, doc_of("", {})}});
  scalar::ColumnTypeMap types;
  types.emplace("price", core::ColumnType::Int);
  sql::OrderBy by{"price", false, std::nullopt};
  // With price declared Int, 9 sorts before 10 and the missing value comes first.
  sql_exec::order_by_metadata_sort(set, by, docs, types, 0);
  EXPECT_EQ(set.ids, (Ids{3, 2, 1}));
  // Without declared types the same values compare as bytes: "10" before "9".
  sql_exec::order_by_metadata_sort(set, by, docs, {}, 0);
  EXPECT_EQ(set.ids, (Ids{3, 1, 2}));

  for (const size_t n : {size_t{7}, size_t{20}, size_t{21}, size_t{300}}) {
    // This comparator is not a consistent order; the only demand is that every position appears
    // exactly once.
    const auto order = sql_exec::stable_positions(n, [](size_t a, size_t b) { return (a * 7 + b * 3) % 5 < 2; });
    std::vector<size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << n;
    // A consistent comparator on a % 3: positions must be grouped by remainder, with equal
    // remainders in ascending position, which shows the sort is stable.
    const auto stable = sql_exec::stable_positions(n, [](size_t a, size_t b) { return a % 3 < b % 3; });
    for (size_t i = 1; i < n; ++i) {
      ASSERT_TRUE(stable[i - 1] % 3 < stable[i] % 3 || (stable[i - 1] % 3 == stable[i] % 3 && stable[i - 1] < stable[i]));
    }
  }
}

// Each test gets its own on-disk root from testing::RootDir.
class SqlPathTest : public testing::RootDir {};

TEST_F(SqlPathTest, PathSelectionTable) {
  auto engine = testing::open_engine(root_);
  // Three documents, ids 0..2.
  ASSERT_EQ(engine->add_documents("t", testing::docs(3)).value_or(0), 3u);

  EXPECT_EQ(error_of(*engine, "STREAM EXPLAIN SELECT * FROM t"), "EXPLAIN does not support STREAM");
  const auto plan = rows_of(*engine, "EXPLAIN SELECT * FROM t");
  EXPECT_TRUE(plan.candidates.empty());
  EXPECT_TRUE(plan.columns.empty());
  // With no LIMIT the scan uses a page of 20, and EXPLAIN returns only the plan line, with no
  // rows.
  EXPECT_EQ(plan.explain, "TableScan(table=t mode=full where=false order_by=None distinct=false limit=20 offset=0)");

  const auto count = sql_exec::run_select(*engine, select_of("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(count) << count.error().message;
  ASSERT_TRUE(std::holds_alternative<olap::AggregateTable>(*count));
  // COUNT(*) answers an aggregate table holding 3.
  EXPECT_EQ(std::get<olap::AggregateTable>(*count).values, (std::vector<std::vector<double>>{{3.0}}));
  // HAVING alone goes to the aggregate path, which wants an aggregate item.
  EXPECT_EQ(error_of(*engine, "SELECT id FROM t HAVING count > 0"),
            "analytics SELECT requires at least one aggregate expression");

  // An empty BM25 query still returns every row.
  EXPECT_EQ(rows_of(*engine, "SELECT id FROM t SPARSE SEARCH text BM25('')").candidates.ids, (Ids{0, 1, 2}));
  EXPECT_EQ(rows_of(*engine, "SELECT id FROM t SPARSE SEARCH text BM25('number')").candidates.size(), 3u);

  // A view hides the table of its name; an in-memory engine has no views.
  ASSERT_TRUE(materialized::write_view(root_, "t", {"SELECT * FROM t LIMIT 20", {2, 0}, {0.5f, 0.25f}}));
  // The view's cached ids 2 and 0 answer in the view's order, for a statement that differs from
  // the view's own SQL.
  const auto view = rows_of(*engine, "SELECT id, text FROM t");
  EXPECT_EQ(view.candidates.ids, (Ids{2, 0}));
  EXPECT_EQ(text_column(view, "text"), (Texts{"alpha text number 2", "alpha text number 0"}));
  // Even an aggregate statement on that name reads the view, as the explain line shows.
  EXPECT_EQ(rows_of(*engine, "EXPLAIN SELECT COUNT(*) FROM t GROUP BY k").explain,
            "MaterializedViewScan(view=t cached_rows=2 limit=20 offset=0)");
  // An engine with no root reads its table t directly.
  auto memory = DagRunner::create();
  testing::put_docs(*memory, "t", {{4, doc_of("x", {})}});
  EXPECT_EQ(rows_of(*memory, "SELECT id FROM t").candidates.ids, (Ids{4}));

  // A retrieval on a table in bulk-ingest mode is refused with the table search's error.
  ASSERT_EQ(engine->add_documents("b", testing::docs(3)).value_or(0), 3u);
  ASSERT_TRUE(engine->begin_bulk_ingest("b"));
  EXPECT_EQ(error_of(*engine, "SELECT id FROM b SPARSE SEARCH text BM25('number')"),
            "bulk ingest in progress for table b");
}

TEST_F(SqlPathTest, ScanOfRowsKeptInSegmentsWithDeclaredTypes) {
  auto engine = testing::open_engine(root_);
  // Bulk mode begins before the add, so the rows go only into segments.
  ASSERT_TRUE(engine->begin_bulk_ingest("s"));
  std::vector<index::IngestDoc> docs;
  // Prices 10, 9, none, 100 and 9 for ids 0..4, and the empty one stores no price field.
  for (const char* price : {"10", "9", "", "100", "9"}) {
    docs.push_back(doc_of(base::format_text("p{}", price), *price ? testing::Fields{{"price", price}} : testing::Fields{}));
  }
  ASSERT_EQ(engine->add_documents("s", std::move(docs)).value_or(0), 5u);
  // The INT type is declared after the ingest, and the segment scan uses it when sorting.
  ASSERT_TRUE(persist::set_table_column_types(root_, "s", {{"price", core::ColumnTypeSpec::parse("INT")}}));
  ASSERT_EQ(engine->corpus().table("s")->doc_count(), 0u);  // the rows live in the segments only

  // The missing price (id 2) comes first, then 9 (ids 1 and 4 in id order), then 10 and 100.
  EXPECT_EQ(rows_of(*engine, "SELECT id FROM s ORDER BY price").candidates.ids, (Ids{2, 1, 4, 0, 3}));
  EXPECT_EQ(rows_of(*engine, "SELECT id FROM s ORDER BY price DESC LIMIT 3").candidates.ids, (Ids{3, 0, 1}));
  const auto filtered = rows_of(*engine, "SELECT id, text FROM s WHERE price > 9 ORDER BY price DESC");
  EXPECT_EQ(filtered.candidates.ids, (Ids{3, 0}));
  EXPECT_EQ(text_column(filtered, "text"), (Texts{"p100", "p10"}));
  // The second 9, at id 4, is dropped.
  EXPECT_EQ(rows_of(*engine, "SELECT DISTINCT price FROM s ORDER BY price").candidates.ids, (Ids{2, 1, 0, 3}));
  // LIMIT 2 stops at the first two passing ids in ascending order.
  EXPECT_EQ(rows_of(*engine, "SELECT id FROM s WHERE price < 50 LIMIT 2").candidates.ids, (Ids{0, 1}));

  // The aggregate path scans the segments part by part, deleted rows left out.
  ASSERT_TRUE(engine->delete_by_ids("s", std::vector<uint64_t>{4}));
  // With id 4 deleted, each price above 5 appears once, and the group keys come back in text
  // order.
  const auto groups = sql_exec::run_select(*engine, select_of("SELECT price, COUNT(*) FROM s WHERE price > 5 GROUP BY price"));
  ASSERT_TRUE(groups) << groups.error().message;
  const auto& table = std::get<olap::AggregateTable>(*groups);
  EXPECT_EQ(table.group_keys, (Texts{"10", "100", "9"}));
  EXPECT_EQ(table.values, (std::vector<std::vector<double>>{{1.0}, {1.0}, {1.0}}));
}

TEST_F(SqlPathTest, ExplainLines) {
  auto engine = testing::open_engine(root_);
  ASSERT_EQ(engine->add_documents("t", testing::docs(4)).value_or(0), 4u);
  auto memory = DagRunner::create();
  const auto plan = [](DagRunner& runner, const std::string& sql) {
    const auto line = sql_exec::explain_plan(runner, select_of(sql));
    EXPECT_TRUE(line) << sql;
    return line.value_or("");
  };
  // An id equality or IN picks id_lookup mode, and LIMIT 0 shows as limit=1.
  EXPECT_EQ(plan(*engine, "SELECT * FROM t WHERE id IN (1, 2) LIMIT 0"),
            "TableScan(table=t mode=id_lookup where=true order_by=None distinct=false limit=1 offset=0)");
  // A non-numeric id ('abc') falls back to a full scan with where=true.
  EXPECT_EQ(plan(*engine, "SELECT DISTINCT * FROM t WHERE id = 'abc' ORDER BY price DESC OFFSET 3"),
            "TableScan(table=t mode=full where=true order_by=Some(OrderBy { column: \"price\", descending: true, "
            "key: None }) distinct=true limit=20 offset=3)");
  EXPECT_EQ(plan(*engine, "SELECT * FROM t ORDER BY lower(title)"),
            "TableScan(table=t mode=full where=false order_by=Some(OrderBy { column: \"lower(title)\", descending: "
            "false, key: Some(Func { name: \"lower\", args: [Column(\"title\")] }) }) distinct=false limit=20 "
            "offset=0)");
  // COUNT(*) without WHERE reads the row count without scanning.
  EXPECT_EQ(plan(*engine, "SELECT COUNT(*) FROM t"), "TrivialCountScan(table=t rows=4)");
  // Any WHERE sends COUNT(*) to the aggregate scan.
  EXPECT_EQ(plan(*engine, "SELECT COUNT(*) FROM t WHERE k = '1'"),
            "AggregateScan(table=t group_by=[] limit=20 offset=0)");
  EXPECT_EQ(plan(*engine, "SELECT k, COUNT(*) FROM t GROUP BY k LIMIT 5"),
            "AggregateScan(table=t group_by=[\"k\"] limit=5 offset=0)");
  // The in-memory plan succeeds with no table t, prints FUSION K 0 as fusion_k=0 and runs no
  // segment step.
  EXPECT_EQ(plan(*memory, "SELECT * FROM t JOIN u ON t.a = u.b SPARSE SEARCH body BM25('solar') FUSION K 0 "
                          "ORDER BY year DESC FACETS (genre, year) LIMIT 5"),
            "RetrievalScan(table=t sparse=true vector=false dense_backend=none distributed=false hyde=false "
            "crag=false graph_expand=false fusion_k=0 segment_scan=n/a segments=0 segment_workers=1 indexes=[none] "
            "limit=5 offset=0 join u on a=b order_by=year_desc facets=[genre,year])");
  // Four documents on disk, no bulk ingest, with both sides asked for.
  const std::string disk = plan(*engine, "SELECT * FROM t SPARSE SEARCH body BM25('solar') VECTOR SEARCH e ANN([1, 2])");
  EXPECT_NE(disk.find("sparse=true vector=true dense_backend=hnsw"), std::string::npos) << disk;
  // The in-memory BM25 index of a merged table answers the lexical side: no segment step runs.
  EXPECT_NE(disk.find("segment_scan=table_level segments=4"), std::string::npos) << disk;
  EXPECT_NE(disk.find("indexes=[bm25,"), std::string::npos) << disk;
}

TEST(SqlRetrieval, BatchFromTheStatement) {
  auto runner = DagRunner::create();
  const auto batch = [&](const char* sql) { return sql_exec::retrieval_batch(*runner, select_of(sql)); };
  // Only k1 is given, so b keeps 0.75 and the query keeps its case.
  const auto k1_only = batch("SELECT * FROM t SPARSE SEARCH body BM25('Solar Wind', k1 = 1.5)");
  EXPECT_EQ(k1_only.query, "Solar Wind");
  EXPECT_TRUE(k1_only.use_sparse);
  EXPECT_FALSE(k1_only.use_dense);
  EXPECT_EQ(k1_only.bm25_params, (core::Bm25Params{1.5f, 0.75f}));
  EXPECT_EQ(k1_only.sparse_backend, "bm25");
  // Without GRAPH EXPAND the depth is 0.
  EXPECT_EQ(k1_only.depth, 0u);
  // Only b is given, so k1 keeps 1.2.
  EXPECT_EQ(batch("SELECT * FROM t SPARSE SEARCH body BM25('x', b = 0.5)").bm25_params, (core::Bm25Params{1.2f, 0.5f}));
  // With no parameters bm25_params stays unset.
  EXPECT_FALSE(batch("SELECT * FROM t SPARSE SEARCH body BM25('x')").bm25_params.has_value());

  // Empty BM25 text turns the sparse side off, FUSION K 0 is raised to 1, and GRAPH EXPAND 0 still
  // turns expansion on at depth 1.
  const auto dense = batch("SELECT * FROM t SPARSE SEARCH body BM25('') VECTOR SEARCH e ANN('red shoes') "
                           "FUSION K 0 GRAPH EXPAND 0 BOOST (year, 2) DECAY (ts, 30)");
  EXPECT_EQ(dense.query, "");
  EXPECT_FALSE(dense.use_sparse);
  EXPECT_TRUE(dense.use_dense);
  EXPECT_FALSE(dense.use_diskann);
  EXPECT_EQ(dense.fusion_k, 1u);
  EXPECT_TRUE(dense.graph_expand);
  EXPECT_EQ(dense.depth, 1u);
  EXPECT_EQ(dense.boosts.at("year"), 2.0f);
  EXPECT_EQ(dense.decay, (core::TimeDecay{"ts", 30.0f}));
  // With no BM25 text the ANN text becomes the query.
  EXPECT_EQ(batch("SELECT * FROM t VECTOR SEARCH e ANN('red shoes')").query, "red shoes");

  // A dense query from text uses the lexical proxy vector of the table's dimension.
  std::vector<index::IngestDoc> docs;
  // Eight 8-component vectors give table v its dimension, and the texts alternate between two
  // phrases.
  for (int i = 0; i < 8; ++i) {
    index::IngestDoc doc = doc_of(i % 2 ? "red shoes" : "blue hat", {});
    doc.vector = std::vector<float>(8, 0.1f * static_cast<float>(i + 1));
    docs.push_back(std::move(doc));
  }
  ASSERT_EQ(runner->add_documents("v", std::move(docs)).value_or(0), 8u);
  // The text query gets a vector of the table's dimension and returns hits.
  EXPECT_FALSE(rows_of(*runner, "SELECT id FROM v VECTOR SEARCH e ANN('red shoes') LIMIT 3").candidates.empty());
  // An unknown table is refused before any vector is built.
  EXPECT_EQ(error_of(*runner, "SELECT id FROM nothing VECTOR SEARCH e ANN([1, 2])"), "unknown table nothing");
}

TEST(SqlRetrieval, ClausesOverRetrievedCandidates) {
  auto runner = DagRunner::create();
  std::vector<index::IngestDoc> docs;
  // 2500 documents that all hold solar: even ids are panels, odd ids are winds, and the year
  // cycles through 1990..2029.
  for (int i = 0; i < 2500; ++i) {
    docs.push_back(doc_of(i % 2 == 0 ? "solar panel solar" : "solar wind", {{"year", std::to_string(1990 + i % 40)},
                                                                          {"kind", i % 2 == 0 ? "panel" : "wind"}}));
  }
  ASSERT_EQ(runner->add_documents("d", std::move(docs)).value_or(0), 2500u);

  // Text for ANN needs stored embeddings, and this table has none.
  EXPECT_EQ(error_of(*runner, "SELECT * FROM d SPARSE SEARCH text BM25('') VECTOR SEARCH e ANN('solar')"),
            "VECTOR SEARCH requires a table with embeddings");
  // run_search with no SEARCH clause is refused.
  EXPECT_EQ(sql_exec::run_search(*runner, select_of("SELECT * FROM d")).error().message,
            "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");

  // A page of 2000 comes back in full, and tier3 counts at least that many.
  const auto many = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('solar') LIMIT 2000");
  EXPECT_EQ(many.candidates.size(), 2000u);
  EXPECT_GE(many.stats.tier3, 2000u);

  const auto filtered =
      rows_of(*runner, "SELECT id, year, score FROM d SPARSE SEARCH text BM25('solar') WHERE year > 2025 "
                       "ORDER BY year DESC LIMIT 3");
  // WHERE filters the ranking's pool (its first 1,000 entries), then ORDER BY sorts what passes.
  const Texts years = text_column(filtered, "year");
  ASSERT_EQ(years.size(), 3u);
  // The years compare as text, which orders four-digit years correctly.
  EXPECT_TRUE(years[0] >= years[1] && years[1] >= years[2] && years[2] > "2025") << years[0] << years[2];

  const auto faceted = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('solar') FACETS (kind) LIMIT 1");
  EXPECT_EQ(faceted.candidates.size(), 1u);
  ASSERT_EQ(faceted.facets.size(), 1u);
  uint64_t counted = 0;
  for (const auto& v : faceted.facets[0].values) counted += v.count;
  EXPECT_EQ(counted, 1000u);  // the pool: the ranking's first 1,000 entries, whatever the page

  const auto distinct = rows_of(*runner, "SELECT DISTINCT kind FROM d SPARSE SEARCH text BM25('solar')");
  // The best 400 hits are all panels: deeper levels run until the page's keys are distinct, and the
  // winds follow.
  EXPECT_EQ(text_column(distinct, "kind"), (Texts{"panel", "wind"}));

  const auto ascending = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('solar') ORDER BY score ASC");
  // ASC reverses the ranking, so the first score is at most the last.
  EXPECT_LE(ascending.candidates.scores.front(), ascending.candidates.scores.back());

  const auto boosted = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('wind') BOOST (kind, 2) LIMIT 1");
  ASSERT_EQ(boosted.candidates.size(), 1u);
  const auto plain = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('wind') LIMIT 1");
  // The boosted top score must be exactly twice the plain one.
  EXPECT_FLOAT_EQ(boosted.candidates.scores[0], 2.0f * plain.candidates.scores[0]);

  // A metadata column named snippet beside HIGHLIGHT's would be two outputs of one name.
  EXPECT_EQ(error_of(*runner, "SELECT snippet FROM d SPARSE SEARCH text BM25('wind') HIGHLIGHT LIMIT 1"),
            "output column snippet is named twice");
  const auto snippet = rows_of(*runner, "SELECT id FROM d SPARSE SEARCH text BM25('wind') HIGHLIGHT LIMIT 1");
  EXPECT_EQ(column_names(snippet), (Texts{"id", "snippet"}));
  // HIGHLIGHT adds a snippet column that wraps the matched term in em tags.
  EXPECT_EQ(text_column(snippet, "snippet"), Texts{"solar <em>wind</em>"});
}

}  // namespace
}  // namespace nyvalo::engine

// The column scans of SELECT (the in-memory metadata columns behind WHERE, GROUP BY, the
// aggregates, ORDER BY ... LIMIT and SELECT DISTINCT) against the row-at-a-time path, on random
// tables and random statements and on a table of DISTINCT cases: held in memory, after DELETE, after later adds and replacements, reopened, and
// bulk-ingested into segments, including segments of many small row groups that a WHERE skips.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "engine/dag_test_util.h"
#include "engine/expr/metadata_filter.h"
#include "engine/sql_exec/dispatch.h"
#include "engine/sql_exec/rows.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/scan_sources.h"
#include "engine/sql_exec/sql_exec_test_util.h"
#include "storage/columnar/declared_columns.h"
#include "storage/columnar/writer.h"
#include "engine/persist/table_settings.h"

namespace nyvalo::engine {
namespace {

// The values each field draws from; declared fields keep mostly to values of their type, the
// others mix numbers, numbers spelled differently, words, separators and LIKE characters. A
// field without a pool holds a value of its own on (almost) every row; an `always` field is in
// every document.
struct FieldPool {
  const char* name;
  std::vector<std::string> values;
  bool always = false;
};

const std::vector<FieldPool>& pools() {
  static const std::vector<FieldPool> kPools = {
      {"cat", {"a", "b", "c", "a|b", "", "B", "é"}},
      {"reg", {"r1", "r10", "r2", "r%", "r_1", "1", "1.0", "-2", "x|y", "abc"}},
      {"n", {"0", "7", "-3", "12", "100", "7", "42"}},
      {"f", {"0.25", "-1.5", "2", "3.75", "1e2", "0", "-0.0", "8.5", "nan", "inf", "-inf", "0.0", "1e300"}},
      {"d", {"2024-01-05", "2023-12-31", "2024-02-29", "2020-06-01", "1970-01-01", "1969-12-31", "0001-01-01",
             "9999-12-31", "2023-02-29", "19000", "-1"}},
      {"u", {"5", "05", "5.0", "inf", "nan", "-7", "word", " 3", "-0", "1e400", "0x10", "2024-01-05"}},
      {"p", {}},   // FLOAT, unique per row
      {"q", {}},   // INT, unique per row
      {"ts", {}},  // TIMESTAMP, unique per row
      {"w", {}},   // undeclared, unique per row: numbers, dates and words mixed
      {"k", {}, true},  // INT, unique per row, every value an int
      {"z", {}, true},  // FLOAT, every value a float (zeros of both signs, infinities)
  };
  return kPools;
}

const std::vector<std::string>& literal_extras() {
  static const std::vector<std::string> kExtras = {"0",   "5",   "2024-01-01", "r", "-1", "abc", "10.5", "-0",
                                                   "nan", "inf", "-9223372036854775808", "9223372036854775808",
                                                   "1970-01-01T00:00:01Z"};
  return kExtras;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::vector<index::IngestDoc> docs(size_t count) {
    std::vector<index::IngestDoc> out;
    for (size_t i = 0; i < count; ++i) {
      index::IngestDoc doc;
      doc.text = base::format_text("row {} word{}", i, below(5));
      for (const FieldPool& pool : pools()) {
        if (!pool.always && chance(0.15)) continue;  // the field is missing
        doc.metadata[pool.name] = pool.values.empty() ? own_value(pool.name) : pool.values[below(pool.values.size())];
      }
      out.push_back(std::move(doc));
    }
    return out;
  }

  // A value of a field without a pool: mostly distinct per row, now and then one of its edges.
  // Fractions are quarters, so that sums do not depend on the order rows are added in.
  std::string own_value(std::string_view field) {
    const int64_t n = static_cast<int64_t>(below(2000001)) - 1000000;
    static const char* kQuarters[] = {"0", "25", "5", "75"};
    if (field == "p") {
      static const char* kEdges[] = {"-0.0", "0", "nan", "inf", "-inf", "1e-300", "2.5e3", "x"};
      if (chance(0.05)) return kEdges[below(8)];
      return base::format_text("{}.{}", n / 100, kQuarters[below(4)]);
    }
    if (field == "q") {
      static const char* kEdges[] = {"-2147483649", "4294967296", "+4", "007", "1.5", "", "1e3"};
      if (chance(0.05)) return kEdges[below(7)];
      return std::to_string(n);
    }
    if (field == "k") return std::to_string(n);
    if (field == "z") {
      static const char* kEdges[] = {"-0.0", "0", "inf", "-inf", "1e-300"};
      if (chance(0.1)) return kEdges[below(5)];
      return base::format_text("{}.{}", n / 1000, kQuarters[below(4)]);
    }
    if (field == "ts") {
      static const char* kEdges[] = {"2024-01-05T10:00:00Z", "2024-01-05 10:00:00", "1970-01-01T00:00:00Z", "0",
                                     "-1", "soon"};
      if (chance(0.1)) return kEdges[below(6)];
      return std::to_string(1700000000000 + n * 997);
    }
    switch (below(4)) {
      case 0: return std::to_string(n);
      case 1: return base::format_text("{}.{}", n, kQuarters[below(4)]);
      case 2: return base::format_text("20{}-0{}-1{}", 10 + below(15), 1 + below(9), below(10));
      default: return base::format_text("w{}", n);
    }
  }

  std::string column() { return pools()[below(pools().size())].name; }

  std::string literal(const std::string& column) {
    for (const FieldPool& pool : pools()) {
      if (pool.name != column || !chance(0.75)) continue;
      return quoted(pool.values.empty() ? own_value(pool.name) : pool.values[below(pool.values.size())]);
    }
    return quoted(literal_extras()[below(literal_extras().size())]);
  }

  std::string predicate(int depth = 0) {
    if (depth < 2 && chance(0.35)) {
      const char* joiner = chance(0.5) ? " AND " : " OR ";
      return "(" + predicate(depth + 1) + joiner + predicate(depth + 1) + ")";
    }
    const std::string col = column();
    switch (below(4)) {
      case 0: {
        static const char* kOps[] = {"=", "!=", "<", "<=", ">", ">="};
        return col + " " + kOps[below(6)] + " " + literal(col);
      }
      case 1: return col + " IN (" + literal(col) + ", " + literal(col) + ")";
      case 2:
        return col + (chance(0.3) ? " NOT" : "") + " BETWEEN " + literal(col) + " AND " + literal(col);
      default: {
        static const char* kPatterns[] = {"r1%", "a%", "%1", "_", "r_%", "%", "2024-%", "%|%"};
        return col + (chance(0.3) ? " NOT" : "") + " LIKE '" + kPatterns[below(8)] + "'";
      }
    }
  }

  // A field, or now and then a function of one field.
  std::string key_item() {
    const std::string col = column();
    switch (chance(0.35) ? below(5) : 5) {
      case 0: return "mod(" + col + ", 3)";
      case 1: return "lower(" + col + ")";
      case 2: return "substr(" + col + ", 1, 2)";
      case 3: return "length(" + col + ")";
      case 4: return "extract('year', " + col + ")";
      default: return col;
    }
  }

  // A SELECT DISTINCT of one or two fields or functions of one field (now and then with the row
  // id, the score or an alias), with or without WHERE, JOIN, ORDER BY, LIMIT and OFFSET.
  std::string distinct_statement() {
    std::string shown = key_item();
    if (chance(0.4)) shown += ", " + key_item();
    if (chance(0.1)) shown += chance(0.5) ? ", score" : " AS x, id";
    const std::string from = chance(0.3) ? " FROM t JOIN t ON t." + column() + " = t." + column() : " FROM t";
    const std::string where = chance(0.5) ? " WHERE " + predicate() : "";
    std::string sql = "SELECT DISTINCT " + shown + from + where;
    if (chance(0.35)) sql += " ORDER BY " + (chance(0.1) ? std::string("score") : column()) + (chance(0.5) ? " DESC" : "");
    sql += " LIMIT " + std::to_string(1 + below(chance(0.5) ? 5 : 400));
    if (chance(0.3)) sql += " OFFSET " + std::to_string(below(10));
    return sql;
  }

  std::string statement() {
    const std::string where = chance(0.7) ? " WHERE " + predicate() : "";
    // A JOIN of the table with itself: a row stays when its value of one field is some live
    // row's value of another.
    const std::string from = chance(0.3) ? " FROM t JOIN t ON t." + column() + " = t." + column() : " FROM t";
    switch (below(4)) {
      case 0: return "SELECT COUNT(*)" + from + (where.empty() && chance(0.5) ? " WHERE " + predicate() : where);
      case 1: {
        std::string keys = column();
        if (chance(0.4)) keys += ", " + column();
        const std::string arg = column();
        std::string sql = "SELECT " + keys + ", COUNT(*), SUM(" + arg + "), AVG(" + arg + "), MIN(" + arg + "), MAX(" +
                          arg + "), COUNT(" + arg + ")" + from + where + " GROUP BY " + keys;
        if (chance(0.2)) sql += " HAVING count > 2";
        if (chance(0.3)) sql += " LIMIT " + std::to_string(1 + below(5));
        return sql;
      }
      case 2: {
        const std::string key = column();
        const std::string shown = chance(0.5) ? ", " + column() : (chance(0.3) ? ", text" : "");
        return "SELECT id, " + key + shown + from + where + " ORDER BY " + key + (chance(0.5) ? " DESC" : "") +
               " LIMIT " + std::to_string(1 + below(30)) + (chance(0.3) ? " OFFSET " + std::to_string(below(10)) : "");
      }
      default: return "SELECT id" + from + where + " LIMIT " + std::to_string(1 + below(40));
    }
  }

 private:
  static std::string quoted(const std::string& value) { return "'" + value + "'"; }

  std::mt19937 rng_;
};

// Equal answers, a NaN aggregate equal to a NaN. (The row scan adds rows in no fixed order, so
// the stored values keep float sums exact.)
bool same(const sql_exec::SqlSelectResult& a, const sql_exec::SqlSelectResult& b) {
  const auto* x = std::get_if<olap::AggregateTable>(&a);
  const auto* y = std::get_if<olap::AggregateTable>(&b);
  if (x == nullptr || y == nullptr) return a == b;
  if (x->group_columns != y->group_columns || x->group_keys != y->group_keys ||
      x->value_columns != y->value_columns || x->values.size() != y->values.size()) {
    return false;
  }
  for (size_t r = 0; r < x->values.size(); ++r) {
    if (x->values[r].size() != y->values[r].size()) return false;
    for (size_t c = 0; c < x->values[r].size(); ++c) {
      const double u = x->values[r][c];
      const double v = y->values[r][c];
      if (!(u == v || (std::isnan(u) && std::isnan(v)))) return false;
    }
  }
  return true;
}

class ColumnScanTest : public testing::RootDir {
 protected:
  void SetUp() override {
    RootDir::SetUp();
    engine_ = testing::open_engine(root_);
    binder_ = sql::Binder::open(root_);
    run_sql("CREATE TABLE t (cat TEXT, n INT, f FLOAT, d DATE, p FLOAT, q INT, ts TIMESTAMP, k INT, z FLOAT) USING TEXT");
  }

  // Adds the documents as a caller must: a value a declared column does not read is left out, as
  // the engine refuses it. (Such values still reach the scans from files written before values
  // were checked; the row scan and the column scan read them the same.)
  bool add(std::vector<index::IngestDoc> docs) {
    const storage::columnar::DeclaredColumns declared(persist::table_column_types_ordered(root_, "t"));
    for (index::IngestDoc& doc : docs) {
      std::erase_if(doc.metadata, [&](const auto& entry) { return !declared.canonical(entry.first, entry.second); });
    }
    return engine_->add_documents("t", std::move(docs)).has_value();
  }

  void run_sql(const std::string& text) {
    auto outcome = sql_dispatch::execute_sql(*engine_, binder_, root_, text);
    ASSERT_TRUE(outcome) << text << ": " << outcome.error().message;
  }

  // Random statements answer the same through both paths (or fail with the same message).
  void agree(Generator& gen, size_t statements, const char* stage) {
    for (size_t i = 0; i < statements; ++i) agree_on(gen.statement(), stage);
    for (size_t i = 0; i < statements / 2; ++i) agree_on(gen.distinct_statement(), stage);
  }

  void agree_on(const std::string& text, const char* stage) {
    const sql::SelectStmt stmt = testing::select_of(text);
    const auto fast = sql_exec::run_select(*engine_, stmt);
    const auto rows = sql_exec::run_select_rows(*engine_, stmt);
    ASSERT_EQ(fast.has_value(), rows.has_value()) << stage << ": " << text;
    if (!fast) {
      EXPECT_EQ(fast.error().message, rows.error().message) << stage << ": " << text;
      return;
    }
    EXPECT_TRUE(same(*fast, *rows)) << stage << ": " << text;
  }

  std::unique_ptr<DagRunner> engine_;
  sql::Binder binder_;
};

TEST_F(ColumnScanTest, AgreesWithRowScanThroughChanges) {
  Generator gen(20240605);
  ASSERT_TRUE(add(gen.docs(700)));
  agree(gen, 300, "in memory");
  ASSERT_TRUE(engine_->corpus().table("t")->columns.built);  // the statements did read columns
  run_sql("DELETE FROM t WHERE id IN (0, 5, 9, 10, 11, 200, 201, 650, 699)");
  agree(gen, 200, "after DELETE");
  ASSERT_TRUE(add(gen.docs(300)));
  ASSERT_TRUE(engine_->delete_by_ids("t", std::vector<uint64_t>{1, 2, 3, 800, 950}));
  agree(gen, 200, "after later adds");
  testing::reopen_engine(engine_, root_);
  agree(gen, 200, "reopened");
}

TEST_F(ColumnScanTest, AgreesWithRowScanOverReplacedAndRemovedDocuments) {
  Generator gen(99);
  for (int round = 0; round < 4; ++round) {
    const auto docs = gen.docs(150);
    for (size_t i = 0; i < docs.size(); ++i) engine_->corpus().insert_stored("t", (i * 7 + round) % 300, docs[i], 4);
    std::vector<uint64_t> gone;
    for (uint64_t id = round; id < 300; id += 11) gone.push_back(id);
    engine_->corpus().remove_documents("t", gone);
    // Round 2 starts from columns compacted afresh (their values interned again).
    if (round == 2) engine_->corpus().table("t")->compact_columns();
    agree(gen, 100, "replaced and removed");
  }
}

TEST_F(ColumnScanTest, AgreesWithRowScanWithoutDisk) {
  engine_ = DagRunner::create();  // no declared types, no tombstone file
  Generator gen(3);
  ASSERT_TRUE(add(gen.docs(500)));
  agree(gen, 200, "without disk");
  engine_->corpus().remove_documents("t", std::vector<uint64_t>{4, 8, 15, 16, 23, 42});
  agree(gen, 100, "without disk after delete");
}

TEST_F(ColumnScanTest, AgreesWithRowScanOverBulkSegments) {
  Generator gen(7);
  ASSERT_TRUE(engine_->begin_bulk_ingest("t"));
  ASSERT_TRUE(add(gen.docs(900)));
  ASSERT_TRUE(engine_->finish_bulk_ingest("t", false));
  agree(gen, 200, "bulk");
  ASSERT_FALSE(engine_->corpus().table("t")->segment_columns.empty());  // read from segment columns
  testing::reopen_engine(engine_, root_);
  run_sql("DELETE FROM t WHERE id IN (1, 2, 3, 400, 898, 899)");
  agree(gen, 200, "bulk reopened after DELETE");
}

// Segments of many small row groups whose declared columns rise with the id, so that a WHERE
// on them skips most row groups by their statistics: the first half has no undeclared fields
// (its text column can be skipped too), the second half keeps them (only its numbers can).
TEST_F(ColumnScanTest, AgreesWithRowScanOverSkippedRowGroups) {
  struct RowGroupRows {
    explicit RowGroupRows(int64_t rows) { storage::columnar::writer::set_segment_row_group_rows(rows); }
    ~RowGroupRows() { storage::columnar::writer::set_segment_row_group_rows(0); }
  } small(64);
  Generator gen(41);
  std::vector<index::IngestDoc> docs = gen.docs(1200);
  const std::vector<std::string> cats = {"", "B", "a", "a|b", "b", "c", "é"};  // ascending bytes
  const std::vector<std::string> days = {"2020-06-01", "2023-12-31", "2024-01-05", "2024-02-29"};
  for (size_t i = 0; i < docs.size(); ++i) {
    auto& metadata = docs[i].metadata;
    metadata["n"] = std::to_string(static_cast<int>(i / 70) - 3);
    metadata["f"] = base::format_text("{}", static_cast<double>(i / 100) * 0.75 - 1.5);
    metadata["d"] = days[i * days.size() / docs.size()];
    if (i < docs.size() / 2) {
      if (metadata.contains("cat")) metadata["cat"] = cats[i * cats.size() * 2 / docs.size()];
      metadata.erase("reg");
      metadata.erase("u");
      metadata.erase("w");
    }
  }
  ASSERT_TRUE(engine_->begin_bulk_ingest("t"));
  ASSERT_TRUE(add(std::vector<index::IngestDoc>(docs.begin(), docs.begin() + 700)));
  ASSERT_TRUE(add(std::vector<index::IngestDoc>(docs.begin() + 700, docs.end())));
  ASSERT_TRUE(engine_->finish_bulk_ingest("t", false));

  // Read from nothing cached, a selective WHERE reads only the row groups that can match, each as
  // a part; one that rules out no row group reads each file whole, as one part.
  const auto uncached = [&] { engine_->corpus().table("t")->segment_columns.clear(); };
  const auto parts_for = [&](const std::string& where) -> size_t {
    uncached();
    const sql::SelectStmt stmt = testing::select_of("SELECT COUNT(*) FROM t WHERE " + where);
    const auto types = sql_exec::column_type_map(*engine_, "t");
    EXPECT_TRUE(types);
    scalar::FieldSlots slots;
    const auto compiled = metadata_filter::compile_predicate(*stmt.where_clause, *types, slots);
    const auto parts = sql_exec::column_scan_for(*engine_, "t", slots.names, &compiled);
    EXPECT_TRUE(parts && *parts);
    return parts && *parts ? (*parts)->size() : 0;
  };
  const size_t groups = (700 + 63) / 64 + (500 + 63) / 64;
  for (const char* where : {"n = 7", "n BETWEEN 0 AND 1", "f > 5", "d < '2021-01-01'", "n IN (-3, 100)",
                            "cat = 'c' AND n < 5", "(n = 2 OR n > 13) AND d = '2024-02-29'"}) {
    const size_t read = parts_for(where);
    EXPECT_GT(read, 0u) << where;
    EXPECT_LT(read, groups / 2) << where;
  }
  EXPECT_EQ(parts_for("n > 100"), 0u);
  EXPECT_EQ(parts_for("cat LIKE 'c%' OR n = 7"), 2u);  // LIKE is not judged by statistics

  // Every comparison at and between the values where row-group bounds meet.
  const auto at_every_bound = [&](const char* stage) {
    std::vector<std::string> wheres;
    std::vector<std::string> literals;
    for (int n = -4; n <= 15; ++n) literals.push_back("n ? '" + std::to_string(n) + "'");
    for (int k = -3; k <= 10; ++k) literals.push_back(base::format_text("f ? '{}'", k * 0.75 - 0.375 * (k % 2)));
    for (const char* day : {"2020-05-31", "2020-06-01", "2023-12-31", "2024-01-01", "2024-01-05", "2024-02-29", "2025-01-01"}) {
      literals.push_back(std::string("d ? '") + day + "'");
    }
    for (const std::string& literal : literals) {
      for (const char* op : {"=", "<", "<=", ">", ">="}) {
        std::string where = literal;
        where.replace(where.find('?'), 1, op);
        wheres.push_back(where);
      }
    }
    for (const std::string& cat : cats) wheres.push_back("cat = '" + cat + "' AND n < 5");
    for (int n = -4; n <= 15; n += 3) wheres.push_back(base::format_text("n BETWEEN '{}' AND '{}'", n, n + 2));
    wheres.push_back("f BETWEEN '0.75' AND '0.75'");
    wheres.push_back("d IN ('2023-12-31', '2019-01-01')");
    for (const std::string& where : wheres) {
      uncached();
      agree_on("SELECT COUNT(*) FROM t WHERE " + where, stage);
    }
  };
  at_every_bound("row group bounds");
  agree(gen, 300, "row groups");
  run_sql("DELETE FROM t WHERE id IN (0, 1, 64, 65, 127, 128, 500, 699, 700, 701, 1199)");
  agree(gen, 200, "row groups after DELETE");
  at_every_bound("row group bounds after DELETE");
  testing::reopen_engine(engine_, root_);
  agree(gen, 200, "row groups reopened");
}


// SELECT DISTINCT keeps the first row of each key in the statement's order (ascending id, or the
// ORDER BY sort of it), a missing field reading as the empty text: each case's answer, through
// the columns and row at a time alike, over ten rows held in memory, reopened, after a DELETE, and
// in two segment files whose keys repeat across them.
class DistinctTest : public ColumnScanTest {
 protected:
  // cat (TEXT, missing on row 2, empty on row 4), n (INT, missing on row 5), f (FLOAT, on every
  // row), reg (undeclared, missing on row 7); u holds the keys r2 and r9 of reg.
  static std::vector<index::IngestDoc> docs() {
    const char* kRows[][4] = {
        {"b", "7", "0.5", "r1"},    {"a", "-3", "2", "r2"},   {nullptr, "7", "0.5", "r1"}, {"b", "12", "-1.5", "r9"},
        {"", "7", "2", "r2"},       {"c", nullptr, "8.5", "r2"}, {"a", "100", "0.5", "r1"}, {"a|b", "12", "-1.5", nullptr},
        {"c", "-3", "2", "r2"},     {"b", "7", "0.25", "r9"},
    };
    std::vector<index::IngestDoc> out;
    for (const auto& row : kRows) {
      index::IngestDoc doc;
      doc.text = base::format_text("row {}", out.size());
      const char* names[] = {"cat", "n", "f", "reg"};
      for (size_t i = 0; i < 4; ++i) {
        if (row[i] != nullptr) doc.metadata[names[i]] = row[i];
      }
      out.push_back(std::move(doc));
    }
    return out;
  }

  void add_keys() {
    std::vector<index::IngestDoc> keys;
    for (const char* reg : {"r2", "r9", "r2"}) keys.push_back(testing::doc_of("key", {{"reg", reg}}));
    ASSERT_TRUE(engine_->add_documents("u", std::move(keys)));
  }

  // Every case agrees with the row scan; those with rows give these ids and first shown values.
  void check(const char* stage, bool deleted_first = false) {
    using Ids = std::vector<uint64_t>;
    using Texts = std::vector<std::string>;
    struct Case {
      const char* sql;
      Ids ids;
      Texts values;
    };
    const Case cases[] = {
        {"SELECT DISTINCT cat FROM t", {0, 1, 2, 5, 7}, {"b", "a", "", "c", "a|b"}},
        {"SELECT DISTINCT cat, n FROM t", {0, 1, 2, 3, 5, 6, 7, 8}, {"b", "a", "", "b", "c", "a", "a|b", "c"}},
        {"SELECT DISTINCT reg FROM t WHERE n = 7", {0, 4, 9}, {"r1", "r2", "r9"}},
        {"SELECT DISTINCT cat FROM t JOIN u ON t.reg = u.reg", {1, 3, 4, 5}, {"a", "b", "", "c"}},
        {"SELECT DISTINCT cat FROM t LIMIT 2 OFFSET 2", {2, 5}, {"", "c"}},
        {"SELECT DISTINCT cat FROM t LIMIT 0", {0}, {"b"}},
        {"SELECT DISTINCT cat FROM t ORDER BY cat DESC", {5, 0, 7, 1, 2}, {"c", "b", "a|b", "a", ""}},
        // A missing n orders by the empty text (before every number, by bytes): no ranking.
        {"SELECT DISTINCT n FROM t ORDER BY n", {5, 1, 0, 3, 6}, {"", "-3", "7", "12", "100"}},
        {"SELECT DISTINCT cat FROM t WHERE n > 0 ORDER BY n DESC", {6, 3, 7, 2}, {"a", "b", "a|b", ""}},
        {"SELECT DISTINCT cat FROM t ORDER BY f", {3, 7, 2, 6, 8}, {"b", "a|b", "", "a", "c"}},
        {"SELECT DISTINCT cat FROM t JOIN u ON t.reg = u.reg ORDER BY f DESC LIMIT 2", {5, 1}, {"c", "a"}},
        {"SELECT DISTINCT cat FROM t JOIN nowhere ON t.reg = nowhere.reg", {}, {}},
        {"SELECT DISTINCT score, cat AS c, cat FROM t LIMIT 3", {0, 1, 2}, {"b", "a", ""}},
        {"SELECT DISTINCT nothing FROM t", {0}, {""}},
        {"SELECT DISTINCT reg, cat FROM t ORDER BY score DESC LIMIT 4", {0, 1, 2, 3}, {"r1", "r2", "r1", "r9"}},
        // The row id in the key keeps every row; the text, expressions and WHERE on the row id or a
        // function are read row at a time.
        {"SELECT DISTINCT id, cat FROM t ORDER BY cat LIMIT 3", {2, 4, 1}, {}},
        {"SELECT DISTINCT * FROM t LIMIT 3", {0, 1, 2}, {}},
        {"SELECT DISTINCT text FROM t LIMIT 2", {0, 1}, {}},
        {"SELECT DISTINCT upper(cat) FROM t", {0, 1, 2, 5, 7}, {}},
        // Functions of one field are read as columns of their values; of two, row at a time.
        {"SELECT DISTINCT cat, mod(n, 5) FROM t", {0, 1, 2, 5, 6, 7, 8}, {}},
        {"SELECT DISTINCT mod(n, 7) AS m FROM t ORDER BY f DESC", {5, 1, 4, 6, 3}, {}},
        {"SELECT DISTINCT lower(cat), substr(reg, 1, 1) FROM t", {0, 1, 2, 5, 7}, {}},
        {"SELECT DISTINCT length(cat) FROM t WHERE n > 0 LIMIT 2 OFFSET 1", {2, 4}, {}},
        // Seven functions: more tuples than can be indexed directly until their texts are known.
        {"SELECT DISTINCT mod(n, 5), abs(n), lower(cat), length(cat), floor(f), length(reg), substr(reg, 1, 1) FROM t",
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         {}},
        {"SELECT DISTINCT abs(n), reg FROM t JOIN u ON t.reg = u.reg", {1, 3, 4, 5, 9}, {}},
        {"SELECT DISTINCT coalesce(cat, 'none') FROM t ORDER BY n", {5, 1, 0, 2, 4, 7}, {}},
        {"SELECT DISTINCT extract('year', reg), round(f) FROM t", {0, 1, 3, 5, 9}, {}},
        {"SELECT DISTINCT concat(cat, reg) FROM t LIMIT 4", {0, 1, 2, 3}, {}},
        {"SELECT DISTINCT cat FROM t WHERE id > 3", {4, 5, 6, 7, 9}, {}},
        {"SELECT DISTINCT cat FROM t WHERE id IN (1, 2, 4, 6)", {1, 2}, {}},
        {"SELECT DISTINCT cat FROM t WHERE upper(cat) = 'B'", {0}, {}},
        {"SELECT DISTINCT cat FROM t ORDER BY id", {0, 1, 2, 5, 7}, {}},
    };
    for (const Case& c : cases) {
      agree_on(c.sql, stage);
      if (deleted_first) continue;  // the expected rows are those of all ten rows
      const auto answer = sql_exec::run_select(*engine_, testing::select_of(c.sql));
      ASSERT_TRUE(answer) << stage << ": " << c.sql;
      const auto& rows = std::get<sql_exec::SqlSearchResult>(*answer);
      EXPECT_EQ(rows.candidates.ids, c.ids) << stage << ": " << c.sql;
      if (!c.values.empty()) {
        EXPECT_EQ(std::get<Texts>(rows.columns.at(rows.columns.size() > 1 && rows.columns[0].first == "score")
                                       .second),
                  c.values)
            << stage << ": " << c.sql;
      }
    }
  }
};

TEST_F(DistinctTest, HeldInMemoryAndReopened) {
  ASSERT_TRUE(add(docs()));
  add_keys();
  check("in memory");
  testing::reopen_engine(engine_, root_);
  check("reopened");
  run_sql("DELETE FROM t WHERE id IN (0, 5)");
  check("after DELETE", true);
}

TEST_F(DistinctTest, InSegmentsWhoseKeysRepeat) {
  const std::vector<index::IngestDoc> all = docs();
  ASSERT_TRUE(engine_->begin_bulk_ingest("t"));
  ASSERT_TRUE(add(std::vector<index::IngestDoc>(all.begin(), all.begin() + 5)));
  ASSERT_TRUE(add(std::vector<index::IngestDoc>(all.begin() + 5, all.end())));
  ASSERT_TRUE(engine_->finish_bulk_ingest("t", false));
  ASSERT_EQ(engine_->corpus().table("t")->doc_count(), 0u);  // the rows live in the segments only
  add_keys();
  check("segments");
  testing::reopen_engine(engine_, root_);
  check("segments reopened");
  run_sql("DELETE FROM t WHERE id IN (0, 5)");
  check("segments after DELETE", true);
}

}  // namespace
}  // namespace nyvalo::engine

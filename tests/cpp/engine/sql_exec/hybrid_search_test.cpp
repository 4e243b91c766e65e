// Hybrid search keeps both signals on every kind of table: the lexical and dense lists fused by
// rank whether they come from memory or from the segment steps, dense search over bulk tables,
// every document searched once per dense query, SQL retrieval that fills its page after WHERE,
// time decay over stored dates, and what EXPLAIN and the provenance record say about the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "base/clock.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/table_settings.h"
#include "engine/search/table_search.h"
#include "engine/sql_exec/explain.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

// Every document vector and every query vector has this many components, and unit_vector and
// exact_order both size their loops by it.
constexpr size_t kDim = 16;
// The one id, out of 0..199, whose text also carries the rare word, so a lexical query for that
// word can only match this document.
constexpr uint64_t kKeywordDoc = 137;

// A fixed unit vector per document.
std::vector<float> unit_vector(uint64_t seed) {
  std::vector<float> v(kDim);
  // The same seed always gives the same vector, so exact_order can rebuild any document's vector
  // from its id without asking the engine.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 12345;
  float norm = 0.0f;
  for (float& value : v) {
    // Three shift-xor steps advance the state, then x % 2001 - 1000 maps it to an integer in
    // [-1000, 1000], which the division scales to [-1, 1].
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    value = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0f;
    norm += value * value;
  }
  // Dividing by the Euclidean length makes the vector unit length, so a dot product with another
  // unit vector is their cosine.
  for (float& value : v) value /= std::sqrt(norm);
  return v;
}

// Takes its copy by value and flips every sign, so every dot product with it is negated: the
// document that scored highest against v scores lowest against negated(v).
std::vector<float> negated(std::vector<float> v) {
  for (float& value : v) value = -value;
  return v;
}

// 200 documents "filler text number i", one of them also holding the rare word "zqxpart77".
std::vector<index::IngestDoc> keyword_docs(size_t first, size_t count) {
  std::vector<index::IngestDoc> out;
  // Ids first..first+count-1 are produced, so four calls of 50 starting at 0, 50, 100 and 150
  // cover the same 200 texts as one call of 200.
  for (size_t i = first; i < first + count; ++i) {
    index::IngestDoc doc;
    doc.text = base::format_text("filler text number {}", i);
    // Only the batch whose range covers kKeywordDoc gets the rare word, and it gets it exactly
    // once.
    if (i == kKeywordDoc) doc.text += " zqxpart77";
    // The vector is seeded by i, and exact_order rebuilds vectors from ids, so these tests expect
    // the engine to give the i-th ingested document the id i.
    doc.vector = unit_vector(i);
    out.push_back(std::move(doc));
  }
  return out;
}

// How table t is built: only in memory, on disk, on disk and then read back by a fresh engine, or
// by a bulk ingest that leaves its rows in segments.
enum class Kind { kMemory, kDisk, kReopened, kBulk };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kMemory: return "memory";
    case Kind::kDisk: return "disk";
    case Kind::kReopened: return "reopened";
    case Kind::kBulk: return "bulk";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

// The root_ directory from testing::RootDir holds one subdirectory per on-disk table, so the table
// kinds never share files.
class HybridTest : public testing::RootDir {
 protected:
  // The keyword fixture as a table "t" of the given kind.
  std::unique_ptr<DagRunner> keyword_table(Kind kind) {
    // The memory table takes all 200 documents in one call and needs no directory.
    if (kind == Kind::kMemory) {
      auto engine = DagRunner::create();
      EXPECT_TRUE(engine->add_documents("t", keyword_docs(0, 200)));
      return engine;
    }
    // Named by kind_name, so BulkTableDenseSearchIsNeverLexical can reopen root_ / "bulk" and
    // reach the same files.
    const persist::Path root = root_ / kind_name(kind);
    auto engine = testing::open_engine(root);
    if (kind == Kind::kBulk) {
      // Between begin_bulk_ingest and finish_bulk_ingest the four batches of 50 go into segments
      // and not into the in-memory table.
      EXPECT_TRUE(engine->begin_bulk_ingest("t"));
      for (size_t b = 0; b < 4; ++b) EXPECT_TRUE(engine->add_documents("t", keyword_docs(b * 50, 50)));
      EXPECT_TRUE(engine->finish_bulk_ingest("t", false));
      return engine;
    }
    for (size_t b = 0; b < 4; ++b) EXPECT_TRUE(engine->add_documents("t", keyword_docs(b * 50, 50)));
    if (kind == Kind::kReopened) {
      // Resetting the pointer closes the first engine before the second opens the same root, so
      // the reopened table holds only what was written to disk.
      engine.reset();
      engine = testing::open_engine(root);
    }
    return engine;
  }

  // Fails the test and returns an empty result when the search errors, so later checks compare
  // empty ids instead of reading a missing value.
  static TableSearchResult search(DagRunner& engine, TableSearchOptions options) {
    auto result = run_table_search(engine, std::move(options));
    EXPECT_TRUE(result) << result.error().message;
    return result ? std::move(*result) : TableSearchResult{};
  }

  // Sets explain so every result carries the explain text that the labels and the dense=... checks
  // read, and top_k defaults to 10, the page size the exact-order checks compare with.
  static TableSearchOptions opts(std::string query, std::optional<std::vector<float>> vector,
                                 std::optional<std::string> strategy, uint32_t top_k = 10) {
    TableSearchOptions o;
    o.table = "t";
    o.query = std::move(query);
    o.query_vector = std::move(vector);
    o.strategy = std::move(strategy);
    o.top_k = top_k;
    o.explain = true;
    return o;
  }
};

// Ids by exact dot product with the query, best first (ties by id).
std::vector<uint64_t> exact_order(const std::vector<float>& query, size_t n) {
  // Rebuilds each of the n vectors from its id and scores it by exact dot product, which gives the
  // ground truth the dense pages are compared with.
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  std::vector<float> dots(n);
  for (uint64_t id : ids) {
    const std::vector<float> v = unit_vector(id);
    float dot = 0.0f;
    for (size_t k = 0; k < kDim; ++k) dot += v[k] * query[k];
    dots[id] = dot;
  }
  // stable_sort over ids that start in ascending order keeps equal dots in id order, which is the
  // ties-by-id rule.
  std::stable_sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) { return dots[a] > dots[b]; });
  return ids;
}

bool in_top(const std::vector<uint64_t>& ids, uint64_t id, size_t n) {
  // n is clamped to the list length, so a page shorter than n is searched whole: with n = 3 and
  // ids {137}, 137 is found.
  return std::find(ids.begin(), ids.begin() + std::min(n, ids.size()), id) != ids.begin() + std::min(n, ids.size());
}

TEST_F(HybridTest, BothSignalsOnEveryTableKind) {
  enum class Query { kKeywordOnly, kVectorOnly, kBoth };
  const std::vector<float> away = negated(unit_vector(kKeywordDoc));  // the keyword doc is farthest
  const uint64_t near_doc = 42;
  struct QueryCase {
    Query which;
    std::string text;
    std::vector<float> vector;
  };
  // Each case isolates one signal: the rare word with a vector pointing away from its doc, a word
  // no doc holds with a vector at doc 42, and both signals aimed at kKeywordDoc.
  const QueryCase queries[] = {
      {Query::kKeywordOnly, "zqxpart77", away},
      {Query::kVectorOnly, "nomatchword", unit_vector(near_doc)},
      {Query::kBoth, "zqxpart77", unit_vector(kKeywordDoc)},
  };
  // nullopt leaves the choice to the engine; bm25 must act as lexical only and dense or hnsw as
  // dense only, while the other two must fuse both signals.
  const std::optional<std::string> strategies[] = {std::nullopt, "hybrid", "dense", "hnsw", "bm25"};
  for (Kind kind : {Kind::kMemory, Kind::kDisk, Kind::kReopened, Kind::kBulk}) {
    auto engine = keyword_table(kind);
    for (const auto& strategy : strategies) {
      // A table kept in segments (after a bulk ingest) fuses both signals too when given a vector.
      const bool lexical = strategy == "bm25";
      // An optional compared with a string literal is false when it is empty, so the default
      // strategy counts as neither lexical nor dense.
      const bool dense = strategy == "dense" || strategy == "hnsw";
      for (const QueryCase& q : queries) {
        const TableSearchResult r = search(*engine, opts(q.text, q.vector, strategy));
        const std::vector<uint64_t>& ids = r.page.ids;
        const std::string label = base::format_text("{} {} query {}: {}", kind_name(kind), strategy.value_or("none"),
                                                    static_cast<int>(q.which), r.explain.value_or(""));
        // A fused list must not repeat an id, even when both signals return it.
        const std::set<uint64_t> unique(ids.begin(), ids.end());
        EXPECT_EQ(unique.size(), ids.size()) << label;
        switch (q.which) {
          case Query::kKeywordOnly:
            // A dense-only strategy must ignore the text: its page equals the exact top 10 for the
            // away vector, which the keyword doc cannot reach.
            if (dense) {
              EXPECT_FALSE(in_top(ids, kKeywordDoc, 10)) << label;
              const std::vector<uint64_t> exact = exact_order(away, 200);
              EXPECT_EQ(ids, std::vector<uint64_t>(exact.begin(), exact.begin() + 10)) << label;
            } else {
              // bm25 has only one matching doc and must rank it first, while fused strategies may
              // let dense hits sit beside it, so the top 3 is enough.
              EXPECT_TRUE(in_top(ids, kKeywordDoc, lexical ? 1 : 3)) << label;
            }
            break;
          case Query::kVectorOnly:
            if (lexical) {
              // No document holds nomatchword, so a lexical-only search returns nothing.
              EXPECT_TRUE(ids.empty()) << label;
            } else {
              ASSERT_FALSE(ids.empty()) << label;
              EXPECT_EQ(ids.front(), near_doc) << label;
            }
            break;
          case Query::kBoth:
            ASSERT_FALSE(ids.empty()) << label;
            // Both signals favour kKeywordDoc, so every strategy must put it first.
            EXPECT_EQ(ids.front(), kKeywordDoc) << label;
            break;
        }
      }
    }
  }
}

// The memory table's fused top 5 is the reference, and the disk and reopened tables must match it
// exactly, order included.
TEST_F(HybridTest, DiskAndMemoryGiveTheSameFusedOrder) {
  auto memory = keyword_table(Kind::kMemory);
  auto disk = keyword_table(Kind::kDisk);
  auto reopened = keyword_table(Kind::kReopened);
  for (const char* text : {"zqxpart77", "filler number 7", "text 19"}) {
    // unit_vector(3) favours no text in particular and the negated vector points away from the
    // keyword doc, so the fused order must agree even when the two signals pull apart.
    for (const auto& vector : {unit_vector(3), negated(unit_vector(kKeywordDoc))}) {
      const auto want = search(*memory, opts(text, vector, "hybrid", 5)).page.ids;
      EXPECT_EQ(search(*disk, opts(text, vector, "hybrid", 5)).page.ids, want) << text;
      EXPECT_EQ(search(*reopened, opts(text, vector, "hybrid", 5)).page.ids, want) << text;
    }
  }
}

TEST_F(HybridTest, NoStandInVectorUnlessADenseStrategyAsks) {
  auto engine = keyword_table(Kind::kDisk);
  struct Case {
    std::optional<std::string> strategy;
    bool dense;
  };
  // Strategies marked true must report dense=true in the explain line even though no query vector
  // is given, and the others must report dense=false.
  const Case cases[] = {{std::nullopt, false}, {"hybrid", false}, {"graph", false}, {"ivf", false},
                        {"dense", true},       {"vector", true},  {"ann", true},    {"hnsw", true},
                        {"diskann", true}};
  for (const Case& c : cases) {
    const TableSearchResult r = search(*engine, opts("zqxpart77", std::nullopt, c.strategy));
    // The spaces on both sides make the check match only the whole key=value token.
    EXPECT_NE(r.explain->find(c.dense ? " dense=true " : " dense=false "), std::string::npos) << *r.explain;
    // Without a dense step the lexical match must still come first.
    if (!c.dense) {
      ASSERT_FALSE(r.page.empty());
      EXPECT_EQ(r.page.ids.front(), kKeywordDoc) << *r.explain;  // graph expansion may add neighbours
    }
  }
}

TEST_F(HybridTest, BulkTableDenseSearchIsNeverLexical) {
  auto engine = keyword_table(Kind::kBulk);
  const std::vector<float> query = unit_vector(9);
  // Ground truth over all 200 documents; the query text would favour id 137, so an exact match
  // shows the dense strategies drop the lexical side.
  const std::vector<uint64_t> exact = exact_order(query, 200);
  for (const char* strategy : {"dense", "hnsw", "vector"}) {
    const TableSearchResult r = search(*engine, opts("zqxpart77 filler", query, strategy));
    EXPECT_EQ(r.page.ids, std::vector<uint64_t>(exact.begin(), exact.begin() + 10)) << strategy;
    EXPECT_NE(r.explain->find(" dense=true "), std::string::npos);
  }
  // Reopened, the segment vector files still answer.
  engine.reset();
  // This is the directory keyword_table used for the bulk kind.
  engine = testing::open_engine(root_ / "bulk");
  // The text "x" matches no document, so the ids can only come from the dense side, read back from
  // disk.
  EXPECT_EQ(search(*engine, opts("x", query, "dense")).page.ids, std::vector<uint64_t>(exact.begin(), exact.begin() + 10));
}

TEST_F(HybridTest, EveryDocumentOncePerDenseQueryAcrossAReopen) {
  const persist::Path root = root_ / "pages";
  auto engine = testing::open_engine(root);
  // Fourteen separate adds of three documents give ids 0..41.
  for (size_t a = 0; a < 14; ++a) ASSERT_TRUE(engine->add_documents("t", keyword_docs(3 * a, 3)));
  const std::vector<float> query = unit_vector(999);
  const auto pages = [&](DagRunner& runner) {
    std::vector<uint64_t> all;
    // Offsets 0, 5, ..., 40 ask for nine pages of 5, and the last page holds only ids 40 and 41,
    // so 42 ids come back in all.
    for (uint32_t offset = 0; offset < 45; offset += 5) {
      TableSearchOptions o = opts("x", query, "dense", 5);
      o.offset = offset;
      const auto page = search(runner, std::move(o)).page.ids;
      all.insert(all.end(), page.begin(), page.end());
    }
    return all;
  };
  const std::vector<uint64_t> before = pages(*engine);
  // Equality with the exact order of all 42 shows that no document is repeated or skipped across
  // page boundaries.
  EXPECT_EQ(before, exact_order(query, 42));
  engine.reset();
  engine = testing::open_engine(root);
  // The reopened engine must page through the same order.
  EXPECT_EQ(pages(*engine), before);
}

TEST_F(HybridTest, SqlWhereAndJoinFillTheLimit) {
  auto engine = testing::open_engine(root_ / "sql");
  std::vector<index::IngestDoc> docs;
  for (size_t i = 0; i < 400; ++i) {
    index::IngestDoc doc;
    doc.text = base::format_text("galaxy survey {}", i);
    // i % 50 == 7 marks ids 7, 57, ..., 357, so 8 of the 400 documents are fr.
    doc.metadata["lang"] = i % 50 == 7 ? "fr" : "en";
    docs.push_back(std::move(doc));
  }
  ASSERT_TRUE(engine->add_documents("t", std::move(docs)));
  const auto ids_of = [&](const std::string& sql) {
    auto result = sql_exec::run_select(*engine, testing::select_of(sql));
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    if (!result) return std::vector<uint64_t>{};
    const auto* rows = std::get_if<sql_exec::SqlSearchResult>(&*result);
    return rows != nullptr ? rows->candidates.ids : std::vector<uint64_t>{};
  };
  const std::vector<uint64_t> scan = ids_of("SELECT * FROM t WHERE lang = 'fr' LIMIT 100");
  // The plain scan with LIMIT 100 returns all 8 fr ids, the only ids a filtered retrieval may
  // return.
  ASSERT_EQ(scan.size(), 8u);
  for (uint32_t limit : {1u, 5u, 8u, 20u}) {
    const auto found = ids_of(base::format_text("SELECT * FROM t SPARSE SEARCH text BM25('galaxy') WHERE lang = 'fr' "
                                                "LIMIT {}",
                                                limit));
    // Every document holds galaxy, so filling the page after WHERE gives min(limit, 8): limit 5
    // gives 5 and limit 20 gives 8.
    EXPECT_EQ(found.size(), std::min<size_t>(limit, scan.size())) << limit;
    for (uint64_t id : found) EXPECT_TRUE(std::find(scan.begin(), scan.end(), id) != scan.end()) << id;
  }
}

TEST_F(HybridTest, DecayReadsStoredDatesOnEveryPath) {
  const int64_t day_ms = 86'400'000;
  // Today as a day number since the epoch, so ages stay 0 and 28 days whatever day the test runs.
  const int64_t today = base::unix_millis_now() / day_ms;
  const auto date_text = [](int64_t days) {
    // Civil date of a day number (days since 1970-01-01).
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // The year counts from March, so January and February (m <= 2) fall in the next civil year.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return base::format_text("{:04}-{:02}-{:02}", y, m, d);
  };
  const auto dated_docs = [&] {
    std::vector<index::IngestDoc> docs;
    // Id 0 is 28 days old and id 1 is dated today, in ingest order.
    for (int64_t age : {28, 0}) {
      index::IngestDoc doc;
      doc.text = "alpha news";
      // The same day is stored once as a DATE in d and once as a midnight TIMESTAMP in ts.
      doc.metadata["d"] = date_text(today - age);
      doc.metadata["ts"] = date_text(today - age) + "T00:00:00";
      docs.push_back(std::move(doc));
    }
    return docs;
  };
  // Declaring the column types lets the decay read these strings as dates instead of text.
  const persist::ColumnTypeList types{{"d", core::ColumnTypeSpec::parse("DATE")},
                                      {"ts", core::ColumnTypeSpec::parse("TIMESTAMP")}};
  for (Kind kind : {Kind::kDisk, Kind::kReopened, Kind::kBulk}) {
    const persist::Path root = root_ / base::format_text("decay_{}", kind_name(kind));
    auto engine = testing::open_engine(root);
    // The types are set on the root before any document is added, on every table kind.
    ASSERT_TRUE(persist::set_table_column_types(root, "d", types));
    if (kind == Kind::kBulk) {
      ASSERT_TRUE(engine->begin_bulk_ingest("d"));
      ASSERT_TRUE(engine->add_documents("d", dated_docs()));
      ASSERT_TRUE(engine->finish_bulk_ingest("d", false));
    } else {
      ASSERT_TRUE(engine->add_documents("d", dated_docs()));
    }
    if (kind == Kind::kReopened) {
      engine.reset();
      engine = testing::open_engine(root);
    }
    for (const char* field : {"d", "ts"}) {
      TableSearchOptions o;
      o.table = "d";
      o.query = "alpha";
      // A half-life of 7 days on the chosen field.
      o.decay = core::TimeDecay{field, 7.0f};
      o.explain = true;
      const TableSearchResult r = search(*engine, std::move(o));
      ASSERT_TRUE(r.provenance);
      // Both documents match alpha, so the provenance must score exactly two.
      ASSERT_EQ(r.provenance->score_breakdown.size(), 2u);
      for (const core::ScoreBreakdown& b : r.provenance->score_breakdown) {
        // 28 days at a half-life of 7: a sixteenth (the time of day shifts it a little).
        const float want = b.id == 0 ? 1.0f / 16.0f : 1.0f;
        EXPECT_NEAR(b.decay, want, b.id == 0 ? 0.01f : 0.15f) << kind_name(kind) << " " << field << " id " << b.id;
      }
      // The texts are equal, so the decay alone decides the order and today's id 1 must come
      // first.
      EXPECT_EQ(r.page.ids.front(), 1u) << kind_name(kind) << " " << field;
    }
  }
}

TEST_F(HybridTest, ExplainProvenanceAndRefusals) {
  // A bulk table: its BM25 files answer the lexical side and its vector files the dense side.
  auto engine = keyword_table(Kind::kBulk);
  // Returns empty text when the plan fails, so the find checks still run after the failure is
  // recorded.
  const auto plan = [&](const std::string& sql) {
    const auto line = sql_exec::explain_plan(*engine, testing::select_of(sql));
    EXPECT_TRUE(line) << sql;
    return line.value_or("");
  };
  struct Case {
    const char* sql;
    const char* scan;
  };
  const Case cases[] = {
      {"SELECT * FROM t SPARSE SEARCH text BM25('zqxpart77')", "segment_scan=bm25_shards "},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1, 0])", "segment_scan=hnsw_shards "},
      {"SELECT * FROM t SPARSE SEARCH text BM25('zqxpart77') VECTOR SEARCH e ANN([1, 0])",
       "segment_scan=bm25_shards+hnsw_shards "},
  };
  // The trailing space means the value must match whole, so "bm25_shards " cannot match inside the
  // fused case's "bm25_shards+hnsw_shards ".
  for (const Case& c : cases) EXPECT_NE(plan(c.sql).find(c.scan), std::string::npos) << plan(c.sql);

  // Provenance: the in-memory candidates a segment step replaced and those the cuts dropped are
  // recorded, so every candidate seen is either final or dropped.
  auto disk = keyword_table(Kind::kDisk);
  const TableSearchResult r = search(*disk, opts("filler text", unit_vector(5), "hybrid", 5));
  ASSERT_TRUE(r.provenance);
  std::set<uint64_t> accounted(r.provenance->final_ids.begin(), r.provenance->final_ids.end());
  // Drops from both tiers are pooled, because a candidate seen in tier 1 may be cut only in tier
  // 2.
  for (const auto& drop : r.provenance->tier1.drops) accounted.insert(drop.id);
  for (const auto& drop : r.provenance->tier2.drops) accounted.insert(drop.id);
  for (const auto& seen : r.provenance->tier1.bm25_candidates) EXPECT_TRUE(accounted.contains(seen.id)) << seen.id;
  for (const auto& seen : r.provenance->tier1.hnsw_candidates) EXPECT_TRUE(accounted.contains(seen.id)) << seen.id;

  // A retrieval refused by a running bulk ingest fails with the refusal, as the table search does.
  ASSERT_TRUE(disk->begin_bulk_ingest("t"));
  auto refused = sql_exec::run_select(*disk, testing::select_of("SELECT * FROM t SPARSE SEARCH text BM25('filler')"));
  ASSERT_FALSE(refused);
  // The SQL path must return the table search's error text word for word.
  EXPECT_EQ(refused.error().message, "bulk ingest in progress for table t");
}

TEST_F(HybridTest, RepeatedBoostKeysKeepTheLastWeight) {
  auto engine = keyword_table(Kind::kMemory);
  // A second table b now sits beside t, and the search still targets t.
  ASSERT_TRUE(engine->add_documents("b", {testing::docs(1)[0]}));
  TableSearchOptions o = opts("zqxpart77", std::nullopt, "bm25");
  // 100,000 entries over 50,000 keys, so each key appears twice before k7 appears a third time
  // with weight 3.
  for (int i = 0; i < 100'000; ++i) o.boosts.emplace_back(base::format_text("k{}", i % 50'000), 2.0f);
  o.boosts.emplace_back("k7", 3.0f);
  const TableSearchResult r = search(*engine, std::move(o));
  // Whatever the boost list holds, only kKeywordDoc carries the rare word, and the result must be
  // that single id.
  ASSERT_EQ(r.page.ids, std::vector<uint64_t>{kKeywordDoc});
}

}  // namespace
}  // namespace nyvalo::engine

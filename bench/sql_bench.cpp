// SQL front end: lexing, parsing and binding a search SELECT, and printing it back.
#include <benchmark/benchmark.h>

#include <string_view>

#include "sql/binder.h"
#include "sql/format.h"
#include "sql/lexer.h"
#include "sql/parser.h"

namespace {

using namespace nyvalo::sql;

// About 200 characters: SPARSE SEARCH, a 4-number VECTOR SEARCH, three predicates, BOOST, LIMIT.
constexpr std::string_view kSearchSelect =
    "SELECT id, title FROM docs SPARSE SEARCH body bm25('solar panels on roofs') "
    "VECTOR SEARCH embedding ANN([0.12, -0.5, 0.33, 0.9]) WHERE year >= 2020 AND lang = 'en' "
    "AND price < 19.5 BOOST(year, 1.5) LIMIT 10";

// Times tokenize alone over the fixed query; the byte rate reported is the query length times the
// number of iterations.
void BM_SqlLex(benchmark::State& state) {
  for (auto _ : state) {
    auto tokens = tokenize(kSearchSelect);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSearchSelect.size()));
}
BENCHMARK(BM_SqlLex);

void BM_SqlLexParseBind(benchmark::State& state) {
  // One binder is reused by every iteration, so its construction stays outside the timed loop.
  Binder binder;
  for (auto _ : state) {
    auto stmts = parser::parse(kSearchSelect);
    if (!stmts) state.SkipWithError(stmts.error().message.c_str());
    auto bound = binder.bind(*stmts);
    benchmark::DoNotOptimize(bound);
    // Both results are kept observable so that the compiler cannot drop the parse or the bind.
    benchmark::DoNotOptimize(stmts);
  }
  // The label reports the query's character count in place of a byte rate.
  state.SetLabel(std::to_string(kSearchSelect.size()) + " chars");
}
BENCHMARK(BM_SqlLexParseBind);

void BM_SqlFormat(benchmark::State& state) {
  // Parsing happens once, outside the loop, so only format_select is timed; the first parsed
  // statement is taken as the SELECT.
  auto stmts = parser::parse(kSearchSelect);
  const SelectStmt& select = std::get<SelectStmt>((*stmts)[0].node);
  for (auto _ : state) {
    std::string text = format::format_select(select);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SqlFormat);

}  // namespace

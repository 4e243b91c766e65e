// Parse helpers shared by the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser.h"

namespace nyvalo::sql::testing {

// The statements of `sql`; a test failure (and an empty list) when it does not parse.
inline std::vector<Stmt> parse_ok(std::string_view sql) {
  auto result = parser::parse(sql);
  if (!result) {
    ADD_FAILURE() << "parse failed: " << result.error().message << "\n  sql: " << sql;
    return {};
  }
  return std::move(*result);
}

// The single statement of `sql`, of kind T.
template <class T>
T parse_one(std::string_view sql) {
  std::vector<Stmt> stmts = parse_ok(sql);
  if (stmts.size() != 1) {
    ADD_FAILURE() << "expected one statement, got " << stmts.size() << "\n  sql: " << sql;
    return T{};
  }
  if (T* stmt = std::get_if<T>(&stmts[0].node)) return std::move(*stmt);
  ADD_FAILURE() << "statement of another kind (" << stmts[0].node.index() << ")\n  sql: " << sql;
  return T{};
}

inline SelectStmt parse_select(std::string_view sql) { return parse_one<SelectStmt>(sql); }

// The parse error of `sql`, or "<parsed>" when it parses.
inline std::string parse_error(std::string_view sql) {
  auto result = parser::parse(sql);
  return result ? std::string("<parsed>") : result.error().message;
}

}  // namespace nyvalo::sql::testing

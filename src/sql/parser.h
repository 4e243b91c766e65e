// The SQL parser: a recursive-descent walk over the lexer's tokens that builds the statement
// tree. Every routine reads at the cursor, advances it past what it took and returns its
// result or an error text; the first error ends the whole parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sql/ast.h"
#include "sql/lexer.h"

namespace nyvalo::sql::parser {

// Nesting through parentheses and call arguments allowed in one statement.
inline constexpr uint32_t kMaxNesting = 128;

// Position in a token list that ends with End; reads past the end see that End token. Owned
// by one parse call.
struct TokenCursor {
  std::span<const Token> tokens;
  size_t pos = 0;
  uint32_t depth = 0;     // open parentheses and calls being read
  std::string_view sql;   // the text the tokens come from, for the place named in messages

  const Token& peek(size_t ahead = 0) const {
    const size_t at = pos + ahead;
    return tokens[at < tokens.size() ? at : tokens.size() - 1];
  }
  bool at(TokenKind kind, size_t ahead = 0) const { return peek(ahead).kind == kind; }
  bool at_word(std::string_view upper, size_t ahead = 0) const { return peek(ahead).is_word(upper); }
  // The refusal of the token `ahead` of the cursor: "unexpected {token} at line {}, column {}".
  std::string unexpected(size_t ahead = 0) const { return unexpected_token(sql, peek(ahead)); }
  void advance(size_t count = 1) { pos = pos + count < tokens.size() ? pos + count : tokens.size(); }

  // Enters one level of nesting; fails past kMaxNesting.
  Status enter();
  void leave() { --depth; }
};

// Namespace and table of [ns.]name, both lower-cased.
struct QualifiedName {
  std::optional<std::string> namespace_name;
  std::string table;
};

// The statements of `sql` in text order, optionally separated by ";". A token that no rule
// reads fails the whole text with "unexpected {token} at line {}, column {}" (see lexer.h).
Result<std::vector<Stmt>> parse(std::string_view sql);

// Statement level.
Status expect_ident(TokenCursor& c, std::string_view keyword);
Result<QualifiedName> parse_qualified_table(TokenCursor& c);
Result<std::string> parse_type_at(TokenCursor& c);
// Appends a "(...)" or "[...]" suffix of words and integers separated by commas; any other token
// inside, two items or two commas in a row, or a missing closer, is refused.
Status consume_type_precision(TokenCursor& c, std::string& type);
// Refuses a declared type that no column type reads as written: an unknown type word (the
// words of core::parse_base_type, TEXT, VARCHAR, CHAR, STRING and GRAPH are known), arguments
// that are not numbers or more than two of them, a VECTOR without exactly one dimension in u32
// range. Messages name the column and the type as written.
Status check_column_type(std::string_view column, std::string_view type);

// SELECT and its clauses.
Result<SelectStmt> parse_select_stmt(TokenCursor& c);
Status parse_from_clause(TokenCursor& c, SelectStmt& select);
Result<std::pair<std::string, std::string>> parse_qualified_column(TokenCursor& c);
Result<std::optional<std::string>> parse_optional_alias(TokenCursor& c);
Result<OrderBy> parse_order_by(TokenCursor& c);
Status parse_group_by_clause(TokenCursor& c, SelectStmt& select);
Result<std::vector<std::string>> parse_facets_clause(TokenCursor& c);
Status parse_boost_clause(TokenCursor& c, SelectStmt& select);
Result<std::pair<std::string, float>> parse_decay_clause(TokenCursor& c);
Result<std::optional<uint32_t>> parse_highlight_clause(TokenCursor& c);
Status parse_sparse_search(TokenCursor& c, SelectStmt& select);
Status parse_vector_search(TokenCursor& c, SelectStmt& select);
Result<std::vector<float>> parse_float_list(TokenCursor& c);

// Predicates and expressions.
Result<WherePred> parse_where_clause(TokenCursor& c);
Result<WherePred> parse_having_clause(TokenCursor& c);
Result<WherePred> parse_or_predicate(TokenCursor& c);
Result<WherePred> parse_and_predicate(TokenCursor& c);
Result<WherePred> parse_primary_predicate(TokenCursor& c);
Result<std::string> parse_literal(TokenCursor& c);
Result<Expr> parse_primary_expr(TokenCursor& c);
Status validate_func(std::string_view name, size_t arg_count);

// Numbers. The value of an Integer token at an unsigned 32-bit position; fails with
// "{clause} value out of range: {written}" for a negative or larger value.
Result<uint32_t> u32_value(const Token& token, std::string_view clause);
// The f32 of an Integer or Float token, read from its written text; fails with
// "number out of range: {}" beyond the f32 range.
Result<float> f32_value(const Token& token);
// The text a number token has as a literal: an integer's decimal digits, a float's shortest
// f64 text without exponent.
std::string number_literal_text(const Token& token);
// A vector component written in a quoted list: trimmed, optional sign, digits with an optional
// fraction and exponent, within the f32 range.
std::optional<float> parse_vector_piece(std::string_view piece);

}  // namespace nyvalo::sql::parser

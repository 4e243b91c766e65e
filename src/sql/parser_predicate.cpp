// Predicates of WHERE, HAVING and DELETE, scalar expressions and the function table.
#include <limits>

#include "base/utf8.h"
#include "sql/parser.h"

namespace nyvalo::sql::parser {

namespace {

// Reads the predicate grammar shared by WHERE and HAVING, and the scalar expressions inside it.
// parse_or_predicate splits on OR, parse_and_predicate on AND, and parse_primary_predicate reads
// one comparison, IN, LIKE, BETWEEN or parenthesized group, so AND binds tighter than OR.
// join_into keeps each chain flat. Function calls are parsed by parse_primary_expr and checked
// against the arity table by validate_func; groups and calls count nesting through the cursor's
// enter and leave.
constexpr size_t kNoMaximum = std::numeric_limits<size_t>::max();

// A function callable in SQL and how many arguments it takes.
struct FunctionArity {
  std::string_view name;
  size_t min_args;
  size_t max_args;
};

// Names are lower-case because parse_primary_expr lower-cases the call name before validate_func
// looks it up. An upper bound of kNoMaximum admits any count from the minimum up.
constexpr FunctionArity kFunctions[] = {
    {"lower", 1, 1},      {"upper", 1, 1},   {"length", 1, 1},     {"trim", 1, 1},
    {"substr", 2, 3},     {"concat", 1, kNoMaximum}, {"coalesce", 1, kNoMaximum},
    {"abs", 1, 1},        {"round", 1, 2},   {"floor", 1, 1},      {"ceil", 1, 1},
    {"mod", 2, 2},        {"now", 0, 0},     {"date_trunc", 2, 2}, {"extract", 2, 2},
    {"age", 1, 1},        {"nullif", 2, 2},  {"ifnull", 2, 2},
};

// Clause words after which AND belongs to the SELECT, not to the predicate.
constexpr std::string_view kClauseWordsAfterAnd[] = {
    "JOIN",   "HYDE",   "CRAG",   "GROUP",  "ORDER",  "LIMIT",   "GRAPH",     "BOOST",      "DECAY", "HAVING",
    "OFFSET", "SPARSE", "VECTOR", "FUSION", "STREAM", "FACETS", "EXPLAIN", "HIGHLIGHT", "DISTRIBUTED",
};

bool is_clause_word(const Token& t) {
  if (t.kind != TokenKind::Word) return false;
  for (std::string_view word : kClauseWordsAfterAnd) {
    if (t.text == word) return true;
  }
  return false;
}

std::optional<CompareOp> compare_op_of(TokenKind kind) {
  // Relies on Eq .. GtEq being contiguous and in CompareOp order: Lt is Eq + 2, so it maps to the
  // CompareOp at index 2.
  if (kind < TokenKind::Eq || kind > TokenKind::GtEq) return std::nullopt;
  return static_cast<CompareOp>(static_cast<int>(kind) - static_cast<int>(TokenKind::Eq));
}

// Joins `next` into `acc` as a member of an And (or an Or): appended when `acc` already is one.
template <class Group>
void join_into(WherePred& acc, WherePred next) {
  // Appending rather than nesting keeps a chain flat: a AND b AND c gives one And of three
  // members, and so does (a AND b) AND c. An Or coming from a group is not appended to; it becomes
  // the first member of a new And.
  if (auto* group = std::get_if<Group>(&acc.node)) {
    group->members.push_back(std::move(next));
    return;
  }
  Group group;
  group.members.reserve(2);
  group.members.push_back(std::move(acc));
  group.members.push_back(std::move(next));
  acc.node = std::move(group);
}

Result<WherePred> parse_in_list(TokenCursor& c, std::string column) {
  c.advance();  // IN
  if (!c.at(TokenKind::LParen)) return Err("IN requires (");
  c.advance();
  WherePred::In in{std::move(column), {}};
  while (true) {
    // The close is tested before each value, so a trailing comma passes: IN (1, 2,) holds two
    // values, while IN () falls through with none.
    if (c.at(TokenKind::RParen)) {
      c.advance();
      break;
    }
    NYVALO_ASSIGN_OR_RETURN(std::string value, parse_literal(c));
    in.values.push_back(std::move(value));
    if (c.at(TokenKind::Comma)) {
      c.advance();
    } else if (!c.at(TokenKind::RParen)) {
      return Err("expected , or ) in IN list");
    }
  }
  if (in.values.empty()) return Err("IN requires at least one value");
  return WherePred{std::move(in)};
}

}  // namespace

Status validate_func(std::string_view name, size_t arg_count) {
  for (const FunctionArity& f : kFunctions) {
    if (f.name != name) continue;
    if (arg_count >= f.min_args && arg_count <= f.max_args) return {};
    std::string expected;
    // Message forms by example: lower expects 1, concat at least 1, substr 2..3.
    if (f.min_args == f.max_args) {
      expected = std::to_string(f.min_args);
    } else if (f.max_args == kNoMaximum) {
      expected = "at least " + std::to_string(f.min_args);
    } else {
      expected = std::to_string(f.min_args) + ".." + std::to_string(f.max_args);
    }
    return Err("function " + std::string(name) + " expects " + expected + " argument(s), got " +
               std::to_string(arg_count));
  }
  return Err("unknown function " + std::string(name));
}

Result<std::string> parse_literal(TokenCursor& c) {
  const Token& t = c.peek();
  std::string text;
  switch (t.kind) {
    // A bare word is a literal too, lower-cased: TRUE becomes true. Numbers are rewritten by
    // number_literal_text, so 1.50 takes its shortest f64 text; quoted content stays as typed. On
    // failure the cursor stays on the token.
    case TokenKind::Word: text = base::utf8::to_lower_ascii(t.text); break;
    case TokenKind::Integer:
    case TokenKind::Float: text = number_literal_text(t); break;
    case TokenKind::Quoted: text = t.text; break;
    default: return Err("expected literal value");
  }
  c.advance();
  return text;
}

Result<Expr> parse_primary_expr(TokenCursor& c) {
  const Token& t = c.peek();
  switch (t.kind) {
    case TokenKind::Word: {
      std::string name = base::utf8::to_lower_ascii(t.text);
      c.advance();
      if (!c.at(TokenKind::LParen)) return Expr{Expr::Column{std::move(name)}};
      c.advance();
      // Each call level counts against kMaxNesting together with parenthesized groups, so calls
      // nested more than 128 deep fail.
      NYVALO_TRY(c.enter());
      Expr::Func func{std::move(name), {}};
      // An empty argument list passes the parser, so now() is read; validate_func decides whether
      // zero arguments suit the name.
      if (c.at(TokenKind::RParen)) {
        c.advance();
      } else {
        while (true) {
          // Arguments are primary expressions themselves (columns, literals or calls), with no
          // operators between them.
          NYVALO_ASSIGN_OR_RETURN(Expr arg, parse_primary_expr(c));
          func.args.push_back(std::move(arg));
          if (c.at(TokenKind::Comma)) {
            c.advance();
          } else if (c.at(TokenKind::RParen)) {
            c.advance();
            break;
          } else {
            return Err("expected , or ) in function arguments");
          }
        }
      }
      c.leave();
      // Arity is checked only after the whole list has been read, so lower(a, b) fails with
      // "function lower expects 1 argument(s), got 2".
      NYVALO_TRY(validate_func(func.name, func.args.size()));
      return Expr{std::move(func)};
    }
    case TokenKind::Integer:
    case TokenKind::Float: {
      Expr literal{Expr::Literal{number_literal_text(t)}};
      c.advance();
      return literal;
    }
    case TokenKind::Quoted: {
      Expr literal{Expr::Literal{t.text}};
      c.advance();
      return literal;
    }
    default: return Err("expected expression");
  }
}

Result<WherePred> parse_primary_predicate(TokenCursor& c) {
  if (c.at(TokenKind::LParen)) {
    c.advance();
    NYVALO_TRY(c.enter());
    // A group reads a full OR chain, so in (a = 1 OR b = 2) AND c = 3 the OR stays inside the And.
    NYVALO_ASSIGN_OR_RETURN(WherePred inner, parse_or_predicate(c));
    if (!c.at(TokenKind::RParen)) return Err("expected ) after grouped predicate");
    c.advance();
    c.leave();
    return inner;
  }
  if (!c.at(TokenKind::Word)) return Err("predicate requires column name");
  // A Word followed by ( puts a function on the left: lower(name) = 'x' yields a FuncCompare, and
  // an operator must follow the call.
  if (c.at(TokenKind::LParen, 1)) {
    NYVALO_ASSIGN_OR_RETURN(Expr func, parse_primary_expr(c));
    const std::optional<CompareOp> op = compare_op_of(c.peek().kind);
    if (!op) return Err("function predicate requires a comparison operator");
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(std::string value, parse_literal(c));
    return WherePred{WherePred::FuncCompare{std::move(func), *op, std::move(value)}};
  }
  std::string column = base::utf8::to_lower_ascii(c.peek().text);
  c.advance();
  bool negated = false;
  // NOT is taken only before LIKE or BETWEEN. Before anything else, such as a NOT IN, it stays at
  // the cursor and the predicate fails with "predicate requires comparison operator".
  if (c.at_word("NOT") && (c.at_word("LIKE", 1) || c.at_word("BETWEEN", 1))) {
    c.advance();
    negated = true;
  }
  if (!negated && c.at_word("IN")) return parse_in_list(c, std::move(column));
  if (const std::optional<CompareOp> op = compare_op_of(c.peek().kind)) {
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(std::string value, parse_literal(c));
    return WherePred{WherePred::Compare{std::move(column), *op, std::move(value)}};
  }
  if (c.at_word("LIKE")) {
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(std::string pattern, parse_literal(c));
    return WherePred{WherePred::Like{std::move(column), std::move(pattern), negated}};
  }
  if (c.at_word("BETWEEN")) {
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(std::string low, parse_literal(c));
    // The AND inside BETWEEN is consumed here, so parse_and_predicate never sees it: x BETWEEN 1
    // AND 5 AND y = 2 gives Between(x, 1, 5) joined by And with y = 2.
    NYVALO_TRY(expect_ident(c, "AND"));
    NYVALO_ASSIGN_OR_RETURN(std::string high, parse_literal(c));
    return WherePred{WherePred::Between{std::move(column), std::move(low), std::move(high), negated}};
  }
  return Err("predicate requires comparison operator");
}

Result<WherePred> parse_and_predicate(TokenCursor& c) {
  NYVALO_ASSIGN_OR_RETURN(WherePred acc, parse_primary_predicate(c));
  while (c.at_word("AND")) {
    c.advance();
    // "a = 1 AND LIMIT 5": an AND before a clause word ends the predicate and is read with it.
    if (is_clause_word(c.peek())) break;
    NYVALO_ASSIGN_OR_RETURN(WherePred next, parse_primary_predicate(c));
    join_into<WherePred::And>(acc, std::move(next));
  }
  return acc;
}

Result<WherePred> parse_or_predicate(TokenCursor& c) {
  // OR is read above AND: a = 1 OR b = 2 AND c = 3 gives Or{a = 1, And{b = 2, c = 3}}.
  NYVALO_ASSIGN_OR_RETURN(WherePred acc, parse_and_predicate(c));
  while (c.at_word("OR")) {
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(WherePred next, parse_and_predicate(c));
    join_into<WherePred::Or>(acc, std::move(next));
  }
  return acc;
}

Result<WherePred> parse_where_clause(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "WHERE"));
  return parse_or_predicate(c);
}

Result<WherePred> parse_having_clause(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "HAVING"));
  return parse_or_predicate(c);
}

}  // namespace nyvalo::sql::parser

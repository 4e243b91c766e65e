// SELECT: the select list, FROM with its optional JOIN, and the loop of clauses in any order,
// the search clauses among them.
#include "base/utf8.h"
#include "sql/parser.h"

namespace nyvalo::sql::parser {

namespace {

// Reads one SELECT statement from the token cursor into a SelectStmt. parse_select_stmt takes
// SELECT and an optional DISTINCT, then the select list up to FROM, then FROM with at most one
// JOIN. It then loops over parse_clause, which picks a clause by its leading word and writes that
// clause's fields into the statement. Clauses may come in any order and more than once: most
// overwrite what an earlier one set, while BOOST adds to a map keyed by field. Predicates and
// calls inside clauses are read by parse_where_clause, parse_having_clause and parse_primary_expr.
bool is_number(const Token& t) { return t.kind == TokenKind::Integer || t.kind == TokenKind::Float; }

// Word text arrives upper-cased from the lexer; the names kept in the statement are lower-cased.
std::string lower(const Token& t) { return base::utf8::to_lower_ascii(t.text); }

std::optional<AggFunc> aggregate_of(const Token& t) {
  if (t.kind != TokenKind::Word) return std::nullopt;
  if (t.text == "COUNT") return AggFunc::Count;
  if (t.text == "SUM") return AggFunc::Sum;
  if (t.text == "AVG") return AggFunc::Avg;
  if (t.text == "MIN") return AggFunc::Min;
  if (t.text == "MAX") return AggFunc::Max;
  return std::nullopt;
}

Result<SelectExpr::Aggregate> parse_aggregate(TokenCursor& c, AggFunc func) {
  c.advance();
  SelectExpr::Aggregate aggregate{func, std::nullopt, std::nullopt};
  const bool is_count = func == AggFunc::Count;
  // Only COUNT may stand without parentheses, so a select item written count reads as the
  // aggregate, not as a column named count.
  if (!c.at(TokenKind::LParen)) {
    if (!is_count) return Err("aggregate requires a column argument");
    return aggregate;
  }
  c.advance();
  // COUNT(*) and COUNT() both leave arg empty. Any other aggregate needs an expression, such as
  // SUM(price) or SUM(abs(x)).
  if (c.at(TokenKind::Star)) {
    if (!is_count) return Err("aggregate * only supported for COUNT");
    c.advance();
  } else if (c.at(TokenKind::RParen)) {
    if (!is_count) return Err("aggregate requires column argument");
  } else {
    NYVALO_ASSIGN_OR_RETURN(Expr arg, parse_primary_expr(c));
    aggregate.arg = std::move(arg);
  }
  if (!c.at(TokenKind::RParen)) return Err("expected ) after aggregate");
  c.advance();
  return aggregate;
}

Result<SelectExpr> parse_select_item(TokenCursor& c) {
  const Token& t = c.peek();
  if (t.kind == TokenKind::Star) {
    c.advance();
    return SelectExpr{SelectExpr::Star{}};
  }
  if (t.kind != TokenKind::Word) return Err("expected select expression");
  // Aggregates are checked before function calls, so MAX(x) becomes an Aggregate rather than a
  // call, which validate_func would refuse.
  if (const std::optional<AggFunc> func = aggregate_of(t)) {
    NYVALO_ASSIGN_OR_RETURN(SelectExpr::Aggregate aggregate, parse_aggregate(c, *func));
    NYVALO_ASSIGN_OR_RETURN(aggregate.alias, parse_optional_alias(c));
    return SelectExpr{std::move(aggregate)};
  }
  // Any other word followed by ( is a scalar call, as in lower(name) AS n.
  if (c.at(TokenKind::LParen, 1)) {
    NYVALO_ASSIGN_OR_RETURN(Expr call, parse_primary_expr(c));
    NYVALO_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_optional_alias(c));
    return SelectExpr{SelectExpr::Expression{std::move(call), std::move(alias)}};
  }
  std::string name = lower(t);
  c.advance();
  NYVALO_ASSIGN_OR_RETURN(std::optional<std::string> alias, parse_optional_alias(c));
  return SelectExpr{SelectExpr::Column{std::move(name), std::move(alias)}};
}

Status parse_select_list(TokenCursor& c, std::vector<SelectExpr>& items) {
  // An empty list is accepted: SELECT FROM t reads with no items.
  if (c.at_word("FROM")) return {};
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(SelectExpr item, parse_select_item(c));
    items.push_back(std::move(item));
    if (c.at(TokenKind::Comma)) {
      c.advance();
      // A comma right before FROM is accepted: SELECT a, FROM t has one item.
      if (c.at_word("FROM")) return {};
      if (c.at(TokenKind::End)) return Err("expected select expression");
      continue;
    }
    if (c.at_word("FROM")) return {};
    return Err("expected comma or FROM in select list");
  }
}

// An optional Integer at an unsigned 32-bit position named `clause`.
Result<std::optional<uint32_t>> optional_u32(TokenCursor& c, std::string_view clause) {
  // Without an Integer the clause keeps its value and the cursor stays put: LIMIT 1.5 leaves 1.5
  // for the clause loop, which refuses it.
  if (!c.at(TokenKind::Integer)) return std::optional<uint32_t>{};
  NYVALO_ASSIGN_OR_RETURN(const uint32_t value, u32_value(c.peek(), clause));
  c.advance();
  return std::optional<uint32_t>{value};
}

// One clause at the cursor, which holds a Word; false when the word begins no clause.
Result<bool> parse_clause(TokenCursor& c, SelectStmt& s) {
  // word refers into the token list, which advancing does not change, so it stays valid while the
  // clause reads on. The switch on length only narrows the string comparisons.
  const std::string& word = c.peek().text;
  switch (word.size()) {
    case 4:
      if (word == "HYDE") return c.advance(), s.hyde = true, true;
      if (word == "CRAG") return c.advance(), s.crag = true, true;
      break;
    case 5:
      if (word == "LIMIT") {
        c.advance();
        NYVALO_ASSIGN_OR_RETURN(const std::optional<uint32_t> n, optional_u32(c, "LIMIT"));
        // A repeated LIMIT overwrites, so LIMIT 5 LIMIT 10 gives 10; a LIMIT with no number leaves
        // the earlier value.
        if (n) s.limit = *n;
        return true;
      }
      if (word == "GRAPH") {
        c.advance();
        // GRAPH must be followed by EXPAND; the depth after it is optional.
        NYVALO_TRY(expect_ident(c, "EXPAND"));
        s.graph_expand = true;
        NYVALO_ASSIGN_OR_RETURN(const std::optional<uint32_t> n, optional_u32(c, "GRAPH EXPAND"));
        if (n) s.graph_depth = *n;
        return true;
      }
      // This clause and the others handed to a routine keep the cursor on their word, because each
      // routine checks that word with expect_ident.
      if (word == "ORDER") {
        NYVALO_ASSIGN_OR_RETURN(s.order_by, parse_order_by(c));
        return true;
      }
      if (word == "GROUP") {
        NYVALO_TRY(parse_group_by_clause(c, s));
        return true;
      }
      if (word == "WHERE") {
        NYVALO_ASSIGN_OR_RETURN(s.where_clause, parse_where_clause(c));
        return true;
      }
      if (word == "BOOST") {
        NYVALO_TRY(parse_boost_clause(c, s));
        return true;
      }
      if (word == "DECAY") {
        NYVALO_ASSIGN_OR_RETURN(s.decay, parse_decay_clause(c));
        return true;
      }
      break;
    case 6:
      if (word == "STREAM") return c.advance(), s.stream = true, true;
      if (word == "OFFSET") {
        c.advance();
        NYVALO_ASSIGN_OR_RETURN(const std::optional<uint32_t> n, optional_u32(c, "OFFSET"));
        if (n) s.offset = *n;
        return true;
      }
      if (word == "FUSION") {
        c.advance();
        NYVALO_TRY(expect_ident(c, "K"));
        // FUSION K = 60 and FUSION K 60 read alike.
        if (c.at(TokenKind::Eq)) c.advance();
        NYVALO_ASSIGN_OR_RETURN(const std::optional<uint32_t> n, optional_u32(c, "FUSION K"));
        if (n) s.fusion_k = *n;
        return true;
      }
      if (word == "HAVING") {
        NYVALO_ASSIGN_OR_RETURN(s.having, parse_having_clause(c));
        return true;
      }
      if (word == "FACETS") {
        NYVALO_ASSIGN_OR_RETURN(s.facets, parse_facets_clause(c));
        return true;
      }
      if (word == "SPARSE") {
        NYVALO_TRY(parse_sparse_search(c, s));
        return true;
      }
      if (word == "VECTOR") {
        NYVALO_TRY(parse_vector_search(c, s));
        return true;
      }
      break;
    case 7:
      if (word == "EXPLAIN") return c.advance(), s.explain = true, true;
      break;
    case 9:
      if (word == "HIGHLIGHT") {
        // highlight is set even when no length is given; snippet_len is then empty.
        NYVALO_ASSIGN_OR_RETURN(s.snippet_len, parse_highlight_clause(c));
        s.highlight = true;
        return true;
      }
      break;
    case 11:
      if (word == "DISTRIBUTED") return c.advance(), s.distributed = true, true;
      break;
    default:
      break;
  }
  // Any other word, JOIN among them once FROM is past, returns false and is refused by
  // parse_select_stmt.
  return false;
}

}  // namespace

Result<std::optional<std::string>> parse_optional_alias(TokenCursor& c) {
  // Any Word other than FROM becomes the alias, with or without AS: SELECT a b FROM t names column
  // a as b.
  if (!c.at(TokenKind::Word) || c.at_word("FROM")) return std::optional<std::string>{};
  if (c.at_word("AS")) {
    c.advance();
    if (!c.at(TokenKind::Word) || c.at_word("FROM")) return Err("AS requires an alias name");
  }
  std::string alias = lower(c.peek());
  c.advance();
  return std::optional<std::string>{std::move(alias)};
}

Result<std::pair<std::string, std::string>> parse_qualified_column(TokenCursor& c) {
  // Strictly table.column, one word each, lower-cased; the messages speak of JOIN ON.
  if (!c.at(TokenKind::Word)) return Err("expected table.column in JOIN ON");
  std::string table = lower(c.peek());
  c.advance();
  if (!c.at(TokenKind::Dot)) return Err("expected . after table name in JOIN ON");
  c.advance();
  if (!c.at(TokenKind::Word)) return Err("expected column after table. in JOIN ON");
  std::string column = lower(c.peek());
  c.advance();
  return std::pair{std::move(table), std::move(column)};
}

Status parse_from_clause(TokenCursor& c, SelectStmt& select) {
  NYVALO_TRY(expect_ident(c, "FROM"));
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  // Only the table part is stored; a namespace read by parse_qualified_table is not kept in the
  // statement.
  select.table = std::move(name.table);
  if (!c.at_word("JOIN")) return {};
  c.advance();
  if (!c.at(TokenKind::Word)) return Err("table name after JOIN");
  JoinClause join;
  join.table = lower(c.peek());
  c.advance();
  NYVALO_TRY(expect_ident(c, "ON"));
  NYVALO_ASSIGN_OR_RETURN(auto left, parse_qualified_column(c));
  if (!c.at(TokenKind::Eq)) return Err("JOIN ON requires =");
  c.advance();
  NYVALO_ASSIGN_OR_RETURN(auto right, parse_qualified_column(c));
  // The sides are fixed by position: for FROM a JOIN b, ON a.x = b.y passes, while ON b.y = a.x is
  // refused.
  if (left.first != select.table) {
    return Err("JOIN ON left side must use " + select.table + ", got " + left.first);
  }
  if (right.first != join.table) {
    return Err("JOIN ON right side must use " + join.table + ", got " + right.first);
  }
  join.left_column = std::move(left.second);
  join.right_column = std::move(right.second);
  select.join = std::move(join);
  return {};
}

Result<OrderBy> parse_order_by(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "ORDER"));
  NYVALO_TRY(expect_ident(c, "BY"));
  if (!c.at(TokenKind::Word)) return Err("ORDER BY requires a column name or SCORE");
  OrderBy order;
  if (c.at(TokenKind::LParen, 1)) {
    NYVALO_ASSIGN_OR_RETURN(Expr key, parse_primary_expr(c));
    // A function key is kept with its expression, and column holds the name that key.alias()
    // gives.
    order.column = key.alias();
    order.key = std::move(key);
  } else {
    order.column = lower(c.peek());
    c.advance();
  }
  // score sorts descending by default and every other key ascending; an explicit ASC or DESC
  // overrides either.
  order.descending = order.column == "score";
  if (c.at_word("DESC")) {
    order.descending = true;
    c.advance();
  } else if (c.at_word("ASC")) {
    order.descending = false;
    c.advance();
  }
  return order;
}

Status parse_group_by_clause(TokenCursor& c, SelectStmt& select) {
  NYVALO_TRY(expect_ident(c, "GROUP"));
  NYVALO_TRY(expect_ident(c, "BY"));
  std::vector<std::string> names;
  // names and exprs grow in step. A plain column adds its name and an empty expression; a call
  // adds its alias and the call.
  std::vector<std::optional<Expr>> exprs;
  while (true) {
    if (!c.at(TokenKind::Word)) return Err("GROUP BY requires at least one column");
    if (c.at(TokenKind::LParen, 1)) {
      NYVALO_ASSIGN_OR_RETURN(Expr call, parse_primary_expr(c));
      names.push_back(call.alias());
      exprs.emplace_back(std::move(call));
    } else {
      names.push_back(lower(c.peek()));
      exprs.emplace_back();
      c.advance();
    }
    // After a comma another key is required: GROUP BY a, followed by the end of the text fails
    // with "GROUP BY requires at least one column".
    if (!c.at(TokenKind::Comma)) break;
    c.advance();
  }
  select.group_by = std::move(names);
  select.group_by_exprs = std::move(exprs);
  return {};
}

Result<std::vector<std::string>> parse_facets_clause(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "FACETS"));
  if (!c.at(TokenKind::LParen)) return Err("FACETS requires (col1, col2, ...)");
  c.advance();
  std::vector<std::string> facets;
  while (true) {
    // The close is tested before each name, so FACETS (a, b,) passes; FACETS () leaves the loop
    // with no names and is refused below.
    if (c.at(TokenKind::RParen)) {
      c.advance();
      break;
    }
    if (!c.at(TokenKind::Word)) return Err("FACETS requires column names");
    facets.push_back(lower(c.peek()));
    c.advance();
    if (c.at(TokenKind::Comma)) {
      c.advance();
    } else if (!c.at(TokenKind::RParen)) {
      return Err("expected , or ) in FACETS list");
    }
  }
  if (facets.empty()) return Err("FACETS requires at least one column");
  return facets;
}

Status parse_boost_clause(TokenCursor& c, SelectStmt& select) {
  NYVALO_TRY(expect_ident(c, "BOOST"));
  if (!c.at(TokenKind::LParen)) return Err("BOOST requires (field, factor)");
  c.advance();
  if (!c.at(TokenKind::Word)) return Err("BOOST requires a field name");
  std::string field = lower(c.peek());
  c.advance();
  if (!c.at(TokenKind::Comma)) return Err("BOOST requires (field, factor)");
  c.advance();
  if (!is_number(c.peek())) return Err("BOOST factor must be a number");
  // The factor may be written as an integer or with a dot; f32_value refuses one beyond the f32
  // range.
  NYVALO_ASSIGN_OR_RETURN(const float factor, f32_value(c.peek()));
  c.advance();
  if (!c.at(TokenKind::RParen)) return Err("BOOST requires closing )");
  c.advance();
  // A repeated BOOST on the same field keeps the last factor; BOOSTs on other fields accumulate.
  select.boosts.insert_or_assign(std::move(field), factor);
  return {};
}

Result<std::pair<std::string, float>> parse_decay_clause(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "DECAY"));
  if (!c.at(TokenKind::LParen)) return Err("DECAY requires (field, half_life=N)");
  c.advance();
  if (!c.at(TokenKind::Word)) return Err("DECAY requires a field name");
  std::string field = lower(c.peek());
  c.advance();
  if (!c.at(TokenKind::Comma)) return Err("DECAY requires (field, half_life=N)");
  c.advance();
  // HALF_LIFE and = are each optional, so DECAY(ts, 7) reads as DECAY(ts, half_life = 7).
  if (c.at_word("HALF_LIFE")) c.advance();
  if (c.at(TokenKind::Eq)) c.advance();
  if (!is_number(c.peek())) return Err("DECAY half_life must be a number");
  NYVALO_ASSIGN_OR_RETURN(const float half_life, f32_value(c.peek()));
  c.advance();
  if (!c.at(TokenKind::RParen)) return Err("DECAY requires closing )");
  c.advance();
  return std::pair{std::move(field), half_life};
}

Result<std::optional<uint32_t>> parse_highlight_clause(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "HIGHLIGHT"));
  if (!c.at(TokenKind::LParen)) return std::optional<uint32_t>{};
  c.advance();
  if (!c.at(TokenKind::Integer)) return Err("HIGHLIGHT(len) requires a number");
  NYVALO_ASSIGN_OR_RETURN(const uint32_t length, u32_value(c.peek(), "HIGHLIGHT"));
  c.advance();
  if (!c.at(TokenKind::RParen)) return Err("HIGHLIGHT requires closing )");
  c.advance();
  return std::optional<uint32_t>{length};
}

Status parse_sparse_search(TokenCursor& c, SelectStmt& select) {
  NYVALO_TRY(expect_ident(c, "SPARSE"));
  NYVALO_TRY(expect_ident(c, "SEARCH"));
  // Whatever the next one or two words spell, the first is taken as the column and the second, if
  // present, replaces bm25 as the method.
  if (c.at(TokenKind::Word)) c.advance();  // the column searched; not kept
  std::string method = "bm25";
  if (c.at(TokenKind::Word)) {
    method = lower(c.peek());
    c.advance();
  }
  std::optional<std::string> query;
  if (c.at(TokenKind::LParen)) {
    c.advance();
    // The query is optional; parameters may follow it or stand alone, as in (, k1 = 1.2).
    if (c.at(TokenKind::Quoted)) {
      query = c.peek().text;
      c.advance();
    }
    while (c.at(TokenKind::Comma)) {
      c.advance();
      // Parameter names are matched upper-cased as K1 or B; a repeated one keeps its last value.
      const bool is_k1 = c.at_word("K1");
      if (!is_k1 && !c.at_word("B")) return Err("BM25 only accepts k1= and b= params");
      c.advance();
      if (c.at(TokenKind::Eq)) c.advance();
      if (!is_number(c.peek())) return Err("BM25 k1/b requires a number");
      NYVALO_ASSIGN_OR_RETURN(const float value, f32_value(c.peek()));
      c.advance();
      (is_k1 ? select.k1 : select.b) = value;
    }
    if (c.at(TokenKind::RParen)) c.advance();
  }
  select.sparse_method = std::move(method);
  select.sparse_query = std::move(query);
  return {};
}

Result<std::vector<float>> parse_float_list(TokenCursor& c) {
  // Called with the cursor on [. Commas are skipped wherever they stand, and numbers need none
  // between them: [1 2] and [1,,2] both give {1, 2}. Reaching the end of the text inside the list
  // fails as a non-number.
  c.advance();  // "["
  std::vector<float> values;
  while (true) {
    const Token& t = c.peek();
    if (is_number(t)) {
      NYVALO_ASSIGN_OR_RETURN(const float value, f32_value(t));
      values.push_back(value);
    } else if (t.kind == TokenKind::RBracket) {
      c.advance();
      break;
    } else if (t.kind != TokenKind::Comma) {
      return Err("expected number in vector literal");
    }
    c.advance();
  }
  return values;
}

Status parse_vector_search(TokenCursor& c, SelectStmt& select) {
  NYVALO_TRY(expect_ident(c, "VECTOR"));
  NYVALO_TRY(expect_ident(c, "SEARCH"));
  // The column word is skipped unread, and so is one method word, HNSW, ANN or DOT, after it.
  if (c.at(TokenKind::Word)) c.advance();  // the vector column; not kept
  if (c.at_word("HNSW") || c.at_word("ANN") || c.at_word("DOT")) c.advance();
  std::optional<std::vector<float>> literal;
  std::optional<std::string> text;
  if (c.at(TokenKind::LParen)) {
    c.advance();
    const Token& t = c.peek();
    // A quoted text with a comma is a vector: '0.5, -1e2' gives {0.5, -100}, each piece read by
    // parse_vector_piece. One bad piece fails the clause, including the empty piece a trailing
    // comma leaves.
    if (t.kind == TokenKind::Quoted && t.text.find(',') != std::string::npos) {
      std::vector<float> values;
      std::string_view rest = t.text;
      while (true) {
        const size_t comma = rest.find(',');
        const std::optional<float> value = parse_vector_piece(rest.substr(0, comma));
        if (!value) return Err("invalid ANN vector string");
        values.push_back(*value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      literal = std::move(values);
      c.advance();
    } else if (t.kind == TokenKind::Quoted) {
      text = t.text;
      c.advance();
    } else if (t.kind == TokenKind::LBracket) {
      NYVALO_ASSIGN_OR_RETURN(literal, parse_float_list(c));
      // An empty vector is no vector, as ANN() is.
      if (literal->empty()) literal.reset();
    }
    // Any other token after ( is left unread; the ) is taken only if it comes next.
    if (c.at(TokenKind::RParen)) c.advance();
  }
  select.vector_search = true;
  select.vector_literal = std::move(literal);
  select.vector_text = std::move(text);
  return {};
}

Result<SelectStmt> parse_select_stmt(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "SELECT"));
  SelectStmt select;
  if (c.at_word("DISTINCT")) {
    select.distinct = true;
    c.advance();
  }
  // The select list stops at FROM without taking it; parse_from_clause then requires it.
  NYVALO_TRY(parse_select_list(c, select.select_list));
  NYVALO_TRY(parse_from_clause(c, select));
  // Clauses in any order up to the end, ";" or the ")" that closes an enclosing query; any
  // other token (a misspelled clause word, an argument the clause before did not take) is
  // refused.
  while (true) {
    const TokenKind kind = c.peek().kind;
    // These three end the statement without being taken; the caller deals with them.
    if (kind == TokenKind::End || kind == TokenKind::RParen || kind == TokenKind::Semicolon) break;
    bool taken = false;
    if (kind == TokenKind::Word) {
      NYVALO_ASSIGN_OR_RETURN(taken, parse_clause(c, select));
    }
    if (!taken) return Err(c.unexpected());
  }
  return select;
}

}  // namespace nyvalo::sql::parser

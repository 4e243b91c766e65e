// The statement loop and the statements other than SELECT: definitions, maintenance, DELETE,
// SHOW and DESCRIBE, and WITH.
#include "base/utf8.h"
#include "sql/parser.h"

namespace nyvalo::sql::parser {

namespace {

// Names are lower-cased here, so check_columns treats "ID" and "id" as the same column.
std::string lower(const Token& t) { return base::utf8::to_lower_ascii(t.text); }

// A required name Word, lower-cased; `message` when the token is not a Word.
Result<std::string> name_word(TokenCursor& c, std::string_view message) {
  if (!c.at(TokenKind::Word)) return Err(std::string(message));
  // The text is read before advance, while the cursor still points at the name.
  std::string name = lower(c.peek());
  c.advance();
  return name;
}

// [ns.]name held as "ns.name"; `message` when the first word is missing.
Result<std::string> namespaced_name(TokenCursor& c, std::string_view message) {
  if (!c.at(TokenKind::Word)) return Err(std::string(message));
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  // A namespaced name is joined as one string, so "ns.t" comes back as "ns.t" and a plain "t" as
  // "t".
  if (name.namespace_name) return *name.namespace_name + "." + name.table;
  return std::move(name.table);
}

// The word after USING, as its token text; USING without a word is refused.
Result<std::string> using_word(TokenCursor& c) {
  c.advance();  // USING
  if (!c.at(TokenKind::Word)) return Err(c.unexpected());
  // Kept as written, not lower-cased, unlike table and column names.
  std::string word = c.peek().text;
  c.advance();
  return word;
}

// Refuses, in written order, a column declared twice and a type no column type reads.
Status check_columns(const Stmt::CreateTable& create) {
  for (size_t i = 0; i < create.columns.size(); ++i) {
    const auto& [column, type] = create.columns[i];
    // Each column is compared only with those before it, so (a INT, b TEXT, a INT) fails at the
    // third entry, before its type is checked.
    for (size_t j = 0; j < i; ++j) {
      if (create.columns[j].first == column) return Err("column " + column + " is declared twice in CREATE TABLE");
    }
    // Runs after the duplicate check of the same column, so errors come out in written order.
    NYVALO_TRY(check_column_type(column, type));
  }
  return {};
}

// Called with the cursor on "("; an empty "()" adds no columns and skips check_columns.
Status parse_column_list(TokenCursor& c, Stmt::CreateTable& create) {
  c.advance();  // "("
  if (c.at(TokenKind::RParen)) {
    c.advance();
    return {};
  }
  while (true) {
    if (!c.at(TokenKind::Word)) return Err("expected column name in CREATE TABLE");
    std::string column = lower(c.peek());
    c.advance();
    // A column written without a type gets TEXT: "(a, b)" gives two TEXT columns.
    std::string type = "TEXT";
    // Only a Word is taken as the type, so in "(a b c)" the word b becomes the type and c then
    // fails with the ',' or ')' error.
    if (c.at(TokenKind::Word)) {
      type = c.peek().text;
      c.advance();
    }
    NYVALO_TRY(consume_type_precision(c, type));
    create.columns.emplace_back(std::move(column), std::move(type));
    if (c.at(TokenKind::Comma)) {
      c.advance();
      // A trailing comma before ")" is accepted: "(a INT,)" declares one column.
      if (c.at(TokenKind::RParen)) {
        c.advance();
        // Both closing paths run check_columns once over the whole list, after every column is
        // read.
        return check_columns(create);
      }
      continue;
    }
    if (c.at(TokenKind::RParen)) {
      c.advance();
      return check_columns(create);
    }
    return Err("expected ',' or ')' in CREATE TABLE column list");
  }
}

Result<Stmt> parse_create_table(TokenCursor& c) {
  // parse_other_statement has already confirmed both words.
  c.advance(2);  // CREATE TABLE
  // Refused explicitly; otherwise IF would be read as the table name.
  if (c.at_word("IF") && c.at_word("NOT", 1) && c.at_word("EXISTS", 2)) {
    return Err("CREATE TABLE IF NOT EXISTS is not supported");
  }
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  // USING defaults to HYBRID, and the namespace, if any, is kept in the statement.
  Stmt::CreateTable create{std::move(name.table), "HYBRID", {}, std::move(name.namespace_name)};
  // The column list is optional; without it the table has no columns and no check runs.
  if (c.at(TokenKind::LParen)) NYVALO_TRY(parse_column_list(c, create));
  if (c.at_word("USING")) {
    NYVALO_ASSIGN_OR_RETURN(create.using_word, using_word(c));
  }
  return Stmt{std::move(create)};
}

Result<Stmt> parse_create_index(TokenCursor& c) {
  c.advance(2);  // CREATE INDEX
  if (!c.at(TokenKind::Word)) return Err("index name after CREATE INDEX");
  // The index name keeps its written case, and USING defaults to HNSW.
  Stmt::CreateIndex create{c.peek().text, {}, {}, "HNSW", std::nullopt};
  c.advance();
  if (!c.at_word("ON")) return Err("CREATE INDEX requires ON table");
  c.advance();
  NYVALO_ASSIGN_OR_RETURN(QualifiedName table, parse_qualified_table(c));
  // Only the table part is kept; a namespace written before it is dropped.
  create.table = std::move(table.table);
  if (!c.at(TokenKind::LParen)) return Err("CREATE INDEX requires (column)");
  c.advance();
  if (!c.at(TokenKind::Word)) return Err("column name in CREATE INDEX");
  create.column = c.peek().text;
  c.advance();
  if (!c.at(TokenKind::RParen)) return Err("CREATE INDEX missing closing paren");
  c.advance();
  if (c.at_word("USING")) {
    NYVALO_ASSIGN_OR_RETURN(create.using_word, using_word(c));
  }
  return Stmt{std::move(create)};
}

Result<Stmt> parse_create_view(TokenCursor& c) {
  // Safe to skip three tokens: parse_other_statement matched CREATE MATERIALIZED VIEW.
  c.advance(3);  // CREATE MATERIALIZED VIEW
  NYVALO_ASSIGN_OR_RETURN(std::string name, name_word(c, "materialized view name"));
  NYVALO_TRY(expect_ident(c, "AS"));
  // The query follows AS directly, with no parentheses around it.
  NYVALO_ASSIGN_OR_RETURN(SelectStmt query, parse_select_stmt(c));
  return Stmt{Stmt::CreateMaterializedView{std::move(name), std::move(query)}};
}

Result<Stmt> parse_refresh(TokenCursor& c) {
  c.advance();  // REFRESH
  NYVALO_TRY(expect_ident(c, "MATERIALIZED"));
  NYVALO_TRY(expect_ident(c, "VIEW"));
  NYVALO_ASSIGN_OR_RETURN(std::string name, name_word(c, "materialized view name after REFRESH"));
  return Stmt{Stmt::RefreshMaterializedView{std::move(name)}};
}

Result<Stmt> parse_drop_table(TokenCursor& c) {
  c.advance(2);  // DROP TABLE
  Stmt::DropTable drop;
  // IF EXISTS before a name; a table may itself be named "if" (DROP TABLE if).
  if (c.at_word("IF") && c.at_word("EXISTS", 1)) {
    c.advance(2);
    drop.if_exists = true;
    // "DROP TABLE if exists" is read as IF EXISTS with no name and fails here, while "DROP TABLE
    // if" names a table called if.
    if (!c.at(TokenKind::Word)) return Err("table name after DROP TABLE IF EXISTS");
  }
  if (!c.at(TokenKind::Word)) return Err("table name after DROP TABLE");
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  // A namespace is refused rather than dropped, unlike CREATE INDEX, DELETE and SHOW.
  if (name.namespace_name) {
    return Err("DROP TABLE takes a table name without namespace, got " + *name.namespace_name + "." + name.table);
  }
  drop.table = std::move(name.table);
  return Stmt{std::move(drop)};
}

Result<Stmt> parse_alter(TokenCursor& c) {
  c.advance();  // ALTER
  NYVALO_TRY(expect_ident(c, "TABLE"));
  // A single word only, so the table is taken without a namespace.
  NYVALO_ASSIGN_OR_RETURN(std::string table, name_word(c, "table name after ALTER TABLE"));
  if (c.at_word("ALTER")) {
    c.advance();
    NYVALO_TRY(expect_ident(c, "COLUMN"));
    NYVALO_ASSIGN_OR_RETURN(std::string column, name_word(c, "column name after ALTER COLUMN"));
    NYVALO_TRY(expect_ident(c, "TYPE"));
    NYVALO_ASSIGN_OR_RETURN(std::string type, parse_type_at(c));
    // The column name is passed so a rejected type can be reported against its column.
    NYVALO_TRY(check_column_type(column, type));
    // REWRITE is an optional trailing word; its absence gives false.
    const bool rewrite = c.at_word("REWRITE");
    if (rewrite) c.advance();
    return Stmt{Stmt::AlterColumnType{std::move(table), std::move(column), std::move(type), rewrite}};
  }
  NYVALO_TRY(expect_ident(c, "SET"));
  NYVALO_TRY(expect_ident(c, "SEGMENT_WORKERS"));
  if (!c.at(TokenKind::Eq)) return Err("ALTER TABLE SET SEGMENT_WORKERS requires =");
  c.advance();
  if (!c.at(TokenKind::Integer)) return Err("segment worker count after =");
  // u32_value converts the integer token, and its failure becomes the statement's error.
  NYVALO_ASSIGN_OR_RETURN(const uint32_t workers, u32_value(c.peek(), "SEGMENT_WORKERS"));
  c.advance();
  return Stmt{Stmt::SetSegmentWorkers{std::move(table), workers}};
}

Result<Stmt> parse_compact(TokenCursor& c) {
  c.advance();  // COMPACT
  NYVALO_TRY(expect_ident(c, "TABLE"));
  // Unlike the other statements here, the namespace is kept, joined into one "ns.name" string.
  NYVALO_ASSIGN_OR_RETURN(std::string table, namespaced_name(c, "table name after COMPACT TABLE"));
  const bool full = c.at_word("FULL");
  if (full) c.advance();
  return Stmt{Stmt::CompactTable{std::move(table), full}};
}

Result<Stmt> parse_delete(TokenCursor& c) {
  c.advance();  // DELETE
  NYVALO_TRY(expect_ident(c, "FROM"));
  // The namespace is dropped; only the table part reaches the statement.
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  Stmt::Delete del{std::move(name.table), std::nullopt};
  if (c.at_word("WHERE")) {
    // The cursor is still on WHERE, so parse_where_clause consumes that word itself.
    NYVALO_ASSIGN_OR_RETURN(del.where_clause, parse_where_clause(c));
  }
  return Stmt{std::move(del)};
}

Result<Stmt> parse_show(TokenCursor& c) {
  c.advance();  // SHOW
  if (c.at_word("TABLES")) {
    c.advance();
    return Stmt{Stmt::ShowTables{}};
  }
  if (c.at_word("MATERIALIZED")) {
    c.advance();
    NYVALO_TRY(expect_ident(c, "VIEWS"));
    return Stmt{Stmt::ShowMaterializedViews{}};
  }
  // INDEX and INDEXES are both accepted, and either needs FROM and a table.
  if (c.at_word("INDEX") || c.at_word("INDEXES")) {
    c.advance();
    NYVALO_TRY(expect_ident(c, "FROM"));
    NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
    return Stmt{Stmt::ShowIndexes{std::move(name.table)}};
  }
  if (c.at_word("CREATE")) {
    c.advance();
    NYVALO_TRY(expect_ident(c, "TABLE"));
    NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
    return Stmt{Stmt::ShowCreateTable{std::move(name.table)}};
  }
  return Err("expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW");
}

Result<Stmt> parse_describe(TokenCursor& c) {
  // Both spellings lead here; any namespace on the name is dropped.
  c.advance();  // DESCRIBE or DESC
  NYVALO_ASSIGN_OR_RETURN(QualifiedName name, parse_qualified_table(c));
  return Stmt{Stmt::Describe{std::move(name.table)}};
}

Result<SelectStmt> parse_with(TokenCursor& c) {
  NYVALO_TRY(expect_ident(c, "WITH"));
  std::vector<Cte> ctes;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::string name, name_word(c, "CTE name after WITH"));
    NYVALO_TRY(expect_ident(c, "AS"));
    // Unlike CREATE MATERIALIZED VIEW, a CTE's query must be in parentheses.
    if (!c.at(TokenKind::LParen)) return Err("CTE requires AS (<select>)");
    c.advance();
    NYVALO_ASSIGN_OR_RETURN(SelectStmt query, parse_select_stmt(c));
    if (!c.at(TokenKind::RParen)) return Err("CTE missing closing ')'");
    c.advance();
    ctes.push_back(Cte{std::move(name), std::move(query)});
    if (c.at(TokenKind::Comma)) {
      c.advance();
      continue;
    }
    // Checked here so parse_select_stmt starts on SELECT; "WITH a AS (SELECT 1), b AS (SELECT 2)
    // SELECT ..." yields CTEs a then b.
    if (!c.at_word("SELECT")) return Err("WITH requires a trailing SELECT");
    break;
  }
  NYVALO_ASSIGN_OR_RETURN(SelectStmt select, parse_select_stmt(c));
  // The CTEs are attached to the final SELECT, replacing any list it carried.
  select.ctes = std::move(ctes);
  return select;
}

// The statement that starts at a leading word other than SELECT and WITH. A token that starts
// no statement is refused where it stands: the first word, or the word after CREATE or DROP.
Result<Stmt> parse_other_statement(TokenCursor& c) {
  const Token& t = c.peek();
  if (t.kind != TokenKind::Word) return Err(c.unexpected());
  if (t.text == "CREATE") {
    if (c.at_word("TABLE", 1)) return parse_create_table(c);
    if (c.at_word("INDEX", 1)) return parse_create_index(c);
    if (c.at_word("MATERIALIZED", 1) && c.at_word("VIEW", 2)) return parse_create_view(c);
    // The error points at the token that breaks the match: CREATE FOO blames FOO, CREATE
    // MATERIALIZED X blames X.
    return Err(c.unexpected(c.at_word("MATERIALIZED", 1) ? 2 : 1));
  }
  if (t.text == "DROP") {
    if (c.at_word("TABLE", 1)) return parse_drop_table(c);
    if (c.at_word("MATERIALIZED", 1) && c.at_word("VIEW", 2)) {
      // DROP MATERIALIZED VIEW is parsed inline: one lower-cased name and no IF EXISTS.
      c.advance(3);
      NYVALO_ASSIGN_OR_RETURN(std::string name,
                              name_word(c, "materialized view name after DROP MATERIALIZED VIEW"));
      return Stmt{Stmt::DropMaterializedView{std::move(name)}};
    }
    return Err(c.unexpected(c.at_word("MATERIALIZED", 1) ? 2 : 1));
  }
  if (t.text == "REFRESH") return parse_refresh(c);
  if (t.text == "ALTER") return parse_alter(c);
  if (t.text == "COMPACT") return parse_compact(c);
  if (t.text == "DELETE") return parse_delete(c);
  if (t.text == "SHOW") return parse_show(c);
  if (t.text == "DESCRIBE" || t.text == "DESC") return parse_describe(c);
  // Covers a leading word that starts no statement here, such as a misspelled keyword.
  return Err(c.unexpected());
}

}  // namespace

Result<std::vector<Stmt>> parse(std::string_view sql) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<Token> tokens, tokenize(sql));
  TokenCursor c{tokens, 0, 0, sql};
  std::vector<Stmt> statements;
  // Statements follow one another, with or without ";" between them. Every token belongs to a
  // statement or is a ";": anything else is refused, so a misspelled or unknown word never
  // shortens the list of statements that run.
  while (!c.at(TokenKind::End)) {
    // Stray or repeated ";" between statements are skipped, so ";;SELECT 1;;" gives one statement.
    if (c.at(TokenKind::Semicolon)) {
      c.advance();
      continue;
    }
    bool stream = false;
    bool explain = false;
    // STREAM is checked before EXPLAIN, so "STREAM EXPLAIN SELECT" sets both, while "EXPLAIN
    // STREAM SELECT" fails because STREAM then stands where SELECT is required.
    if (c.at_word("STREAM")) {
      stream = true;
      c.advance();
    }
    if (c.at_word("EXPLAIN")) {
      explain = true;
      c.advance();
    }
    if (c.at_word("SELECT") || c.at_word("WITH")) {
      NYVALO_ASSIGN_OR_RETURN(SelectStmt select, c.at_word("SELECT") ? parse_select_stmt(c) : parse_with(c));
      // OR keeps a flag the SELECT parser set itself and adds the prefix flag.
      select.stream = select.stream || stream;
      select.explain = select.explain || explain;
      statements.push_back(Stmt{std::move(select)});
      continue;
    }
    // A prefix with no SELECT after it fails, since these flags exist only on SelectStmt.
    if (stream) return Err("STREAM requires a SELECT statement");
    if (explain) return Err("EXPLAIN requires a SELECT statement");
    NYVALO_ASSIGN_OR_RETURN(Stmt stmt, parse_other_statement(c));
    statements.push_back(std::move(stmt));
  }
  return statements;
}

}  // namespace nyvalo::sql::parser

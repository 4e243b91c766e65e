// The statement tree: the parsed form of one SQL statement. Plain owned data built by the parser,
// read by the binder, the formatter, query execution and the Python dispatcher. Every node owns its
// texts and children; the whole tree copies deeply. Names of tables, columns, views, aliases and
// functions are held lower-cased, except where a field says it keeps a word's upper-cased text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nyvalo::sql {

// Owns one T on the heap and copies it deeply; lets a type hold values of itself (a SELECT
// holds its WITH entries, each holding a SELECT). Never empty.
template <class T>
class Boxed {
 public:
  Boxed() : ptr_(std::make_unique<T>()) {}
  Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&& other) noexcept : ptr_(std::make_unique<T>(std::move(*other.ptr_))) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) *ptr_ = *other.ptr_;
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) *ptr_ = std::move(*other.ptr_);
    return *this;
  }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

// Comparison of a predicate; the order matches the lexer's comparison tokens.
enum class CompareOp : uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq };

// "=", "!=", "<", "<=", ">", ">=".
std::string_view compare_op_text(CompareOp op);

// A scalar expression: a column, a literal or a call of a function from the function table.
struct Expr {
  struct Column {
    std::string name;  // lower-cased
    bool operator==(const Column&) const = default;
  };
  struct Literal {
    std::string text;  // digits, shortest number text, or a quoted literal's content
    bool operator==(const Literal&) const = default;
  };
  struct Func {
    std::string name;  // lower-cased, known to the function table
    std::vector<Expr> args;
    bool operator==(const Func&) const;
  };

  std::variant<Column, Literal, Func> node;

  // Column and Literal: their text; Func: name "(" argument aliases joined by "," ")".
  std::string alias() const;
  void append_alias(std::string& out) const;

  bool operator==(const Expr&) const = default;
};

enum class AggFunc : uint8_t { Count, Sum, Avg, Min, Max };

// "COUNT", "SUM", "AVG", "MIN", "MAX".
std::string_view agg_func_name(AggFunc func);

// One item of a select list.
struct SelectExpr {
  struct Star {
    bool operator==(const Star&) const = default;
  };
  struct Column {
    std::string name;
    std::optional<std::string> alias;
    bool operator==(const Column&) const = default;
  };
  struct Aggregate {
    AggFunc func = AggFunc::Count;
    std::optional<Expr> arg;  // absent for COUNT(*), COUNT() and a bare COUNT
    std::optional<std::string> alias;
    bool operator==(const Aggregate&) const = default;
  };
  struct Expression {
    Expr expr;  // a function call
    std::optional<std::string> alias;
    bool operator==(const Expression&) const = default;
  };

  std::variant<Star, Column, Aggregate, Expression> node;

  // Column: alias, else name; Expression: alias, else the expression's alias; Star and
  // Aggregate (aliased or not): none.
  std::optional<std::string> output_name() const;

  bool operator==(const SelectExpr&) const = default;
};

// The predicate of WHERE, HAVING and DELETE. And and Or hold at least two members.
struct WherePred {
  struct Compare {
    std::string column;
    CompareOp op = CompareOp::Eq;
    std::string value;
    bool operator==(const Compare&) const = default;
  };
  struct FuncCompare {
    Expr func;  // a function call
    CompareOp op = CompareOp::Eq;
    std::string value;
    bool operator==(const FuncCompare&) const = default;
  };
  struct In {
    std::string column;
    std::vector<std::string> values;  // at least one
    bool operator==(const In&) const = default;
  };
  struct Between {
    std::string column;
    std::string low;
    std::string high;
    bool negated = false;
    bool operator==(const Between&) const = default;
  };
  struct Like {
    std::string column;
    std::string pattern;
    bool negated = false;
    bool operator==(const Like&) const = default;
  };
  struct And {
    std::vector<WherePred> members;
    bool operator==(const And&) const;
  };
  struct Or {
    std::vector<WherePred> members;
    bool operator==(const Or&) const;
  };

  std::variant<Compare, FuncCompare, In, Between, Like, And, Or> node;

  bool operator==(const WherePred&) const = default;
};

// ORDER BY's single item. `column` is the lower-cased column or the alias of `key`.
struct OrderBy {
  std::string column;
  bool descending = false;
  std::optional<Expr> key;  // present when the item is a function call
  bool operator==(const OrderBy&) const = default;
};

// FROM table JOIN table ON table.left_column = joined.right_column.
struct JoinClause {
  std::string table;
  std::string left_column;
  std::string right_column;
  bool operator==(const JoinClause&) const = default;
};

struct SelectStmt;

// One WITH entry; its query lives on the heap.
struct Cte {
  std::string name;
  Boxed<SelectStmt> query;
  bool operator==(const Cte&) const;
};

// A SELECT with its search clauses. Each field holds its default when its clause is absent;
// limit 20, graph_depth 1 and fusion_k 60 are real defaults.
struct SelectStmt {
  std::vector<Cte> ctes;
  std::string table;
  std::optional<JoinClause> join;
  std::vector<SelectExpr> select_list;
  bool distinct = false;
  std::optional<std::string> sparse_method;
  std::optional<std::string> sparse_query;
  bool vector_search = false;
  std::optional<std::vector<float>> vector_literal;
  std::optional<std::string> vector_text;
  uint32_t limit = 20;
  uint32_t offset = 0;
  std::optional<OrderBy> order_by;
  bool distributed = false;
  bool hyde = false;
  bool crag = false;
  bool graph_expand = false;
  uint32_t graph_depth = 1;
  uint32_t fusion_k = 60;
  bool stream = false;
  bool explain = false;
  std::vector<std::string> group_by;
  std::vector<std::optional<Expr>> group_by_exprs;  // parallel to group_by
  std::optional<WherePred> where_clause;
  std::optional<WherePred> having;
  std::vector<std::string> facets;
  std::optional<float> k1;
  std::optional<float> b;
  std::map<std::string, float, std::less<>> boosts;  // one factor per field
  std::optional<std::pair<std::string, float>> decay;  // field, half-life in days
  bool highlight = false;
  std::optional<uint32_t> snippet_len;

  bool operator==(const SelectStmt&) const = default;
};

// One parsed statement.
struct Stmt {
  struct CreateTable {
    std::string name;
    std::string using_word;  // upper-cased word after USING, "HYBRID" when absent
    std::vector<std::pair<std::string, std::string>> columns;  // name, upper-cased type text
    std::optional<std::string> namespace_name;
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string name;    // upper-cased word
    std::string table;   // lower-cased, namespace dropped
    std::string column;  // upper-cased word
    std::string using_word;    // upper-cased word, "HNSW" when absent
    std::optional<std::string> namespace_name;  // always absent
    bool operator==(const CreateIndex&) const = default;
  };
  struct CreateMaterializedView {
    std::string name;
    SelectStmt query;
    bool operator==(const CreateMaterializedView&) const = default;
  };
  struct RefreshMaterializedView {
    std::string name;
    bool operator==(const RefreshMaterializedView&) const = default;
  };
  struct DropMaterializedView {
    std::string name;
    bool operator==(const DropMaterializedView&) const = default;
  };
  struct SetSegmentWorkers {
    std::string table;
    uint32_t workers = 0;
    bool operator==(const SetSegmentWorkers&) const = default;
  };
  struct AlterColumnType {
    std::string table;
    std::string column;
    std::string type_name;  // lower-cased type word with its precision suffix
    bool rewrite = false;
    bool operator==(const AlterColumnType&) const = default;
  };
  struct CompactTable {
    std::string table;  // "ns.name" when written with a namespace
    bool full = false;
    bool operator==(const CompactTable&) const = default;
  };
  struct DropTable {
    std::string table;       // one lower-cased word: a namespace is refused
    bool if_exists = false;  // DROP TABLE IF EXISTS: a missing table is no failure
    bool operator==(const DropTable&) const = default;
  };
  struct Delete {
    std::string table;
    std::optional<WherePred> where_clause;
    bool operator==(const Delete&) const = default;
  };
  struct ShowTables {
    bool operator==(const ShowTables&) const = default;
  };
  struct ShowMaterializedViews {
    bool operator==(const ShowMaterializedViews&) const = default;
  };
  struct ShowIndexes {
    std::string table;
    bool operator==(const ShowIndexes&) const = default;
  };
  struct ShowCreateTable {
    std::string table;
    bool operator==(const ShowCreateTable&) const = default;
  };
  struct Describe {
    std::string table;
    bool operator==(const Describe&) const = default;
  };
  using Select = SelectStmt;

  std::variant<CreateTable, CreateIndex, CreateMaterializedView, RefreshMaterializedView,
               DropMaterializedView, SetSegmentWorkers, AlterColumnType, CompactTable, DropTable,
               Delete, ShowTables, ShowMaterializedViews, ShowIndexes, ShowCreateTable, Describe,
               Select>
      node;

  bool operator==(const Stmt&) const = default;
};

// Debug texts, as EXPLAIN plan lines print them.
// A text in double quotes: backslash before '"' and '\\'; \t \r \n \0; \u{hex} for the other
// characters that do not print (controls, format characters, invalid bytes as U+FFFD).
std::string debug_text(std::string_view text);
// "[" items "]", each item quoted as above, separated by ", ".
std::string debug_text(std::span<const std::string> texts);
// Column("a"), Literal("1"), Func { name: "lower", args: [Column("a")] }.
std::string debug_text(const Expr& expr);
// OrderBy { column: "score", descending: true, key: None }.
std::string debug_text(const OrderBy& order_by);
// None, or Some(...) around the value.
std::string debug_text(const std::optional<OrderBy>& order_by);
std::string debug_text(const std::optional<Expr>& expr);

}  // namespace nyvalo::sql

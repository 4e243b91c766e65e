/*
 * Decides whether rows, given as text field values, satisfy a SQL WHERE predicate.
 * compile_predicate walks the WherePred tree once, giving every column it reads a field slot and
 * reading each literal under the column's comparing type; fill_fields then lays one row's values
 * out in slot order, and predicate_matches walks the compiled tree over them. A leaf comparison
 * tries the typed order first, then a numeric one; equality falls back to the bytes when neither
 * gives an order. filter_candidates_by_where runs this over fetched documents and keeps the
 * passing candidates in their original order, and typed_sort_order orders dates and timestamps
 * through the same typed reading.
 */
#include "engine/expr/metadata_filter.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/utf8.h"
#include "core/typed_compare.h"
#include "engine/expr/calendar.h"

namespace nyvalo::engine::metadata_filter {

namespace {

using std::strong_ordering;

// Only operator< is used, so if both tests fail the result is equal; a NaN operand would therefore
// read as equal, and every caller here drops NaN before reaching this.
template <class T>
strong_ordering order_of(T a, T b) {
  if (a < b) return strong_ordering::less;
  if (b < a) return strong_ordering::greater;
  return strong_ordering::equal;
}

// Turns the sign of string_view::compare into strong_ordering; std::char_traits<char> compares the
// bytes as unsigned values, and a proper prefix orders first ("ab" before "abc").
strong_ordering byte_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  if (c < 0) return strong_ordering::less;
  if (c > 0) return strong_ordering::greater;
  return strong_ordering::equal;
}

// The number is read whatever the type, because the numeric fallback needs it even for typed
// columns; with no type the typed fields keep their defaults and typed_ok stays false.
PreparedLiteral prepare(std::optional<core::ColumnType> type, std::string_view text) {
  PreparedLiteral lit;
  lit.text = std::string(text);
  lit.number = core::parse_float_value(text);
  if (type) {
    const TypedKey key = typed_key(*type, text);
    lit.typed_ok = key.ok;
    lit.typed_int = key.integer;
    lit.typed_float = key.real;
  }
  return lit;
}

// A stored value as the comparisons read it, each reading worked out when asked.
struct StoredText {
  std::string_view text;
  // Parsed again on every call, so an In node with several literals reads the stored text once per
  // literal.
  TypedKey typed(core::ColumnType type) const { return typed_key(type, text); }
  std::optional<double> number() const { return scalar::read_number(text); }
};

// A stored value read ahead (its key under the comparing type, its number): same interface.
struct StoredRead {
  const ReadValue& value;
  // Initialised from value, which is declared first and so is already bound when this runs.
  std::string_view text = value.text;
  // Ignores its argument: the key was read ahead, so it must have been read under this predicate's
  // own comparing type.
  TypedKey typed(core::ColumnType) const { return value.typed; }
  std::optional<double> number() const { return value.number; }
};

template <class Stored>
Ordering typed_stored(core::ColumnType type, const Stored& stored, const PreparedLiteral& lit) {
  // Json, Uuid and Vector reach here, since comparing_type removes only Text; they order purely by
  // bytes.
  if (text_like(type)) return byte_order(stored.text, lit.text);
  const TypedKey key = stored.typed(type);
  // Both sides must read under the type. For an Int column, stored "10" against literal "9" gives
  // greater here, although the bytes would give less.
  if (key.ok && lit.typed_ok) {
    return type == core::ColumnType::Float ? order_of(key.real, lit.typed_float)
                                           : order_of(key.integer, lit.typed_int);
  }
  // A timestamp that does not read on either side compares as text.
  if (type == core::ColumnType::Timestamp) return byte_order(stored.text, lit.text);
  return std::nullopt;
}

Ordering typed_prepared(core::ColumnType type, std::string_view stored, const PreparedLiteral& lit) {
  return typed_stored(type, StoredText{stored}, lit);
}

template <class Stored>
Ordering numeric_stored(const Stored& stored, const PreparedLiteral& lit) {
  // With a literal that is NaN or not a number there is no order, so Lt and Gt fail while Eq
  // compares bytes; stored "nan" = literal "nan" is true by bytes.
  if (!lit.number || std::isnan(*lit.number)) return std::nullopt;
  const auto value = stored.number();
  if (!value || std::isnan(*value)) return std::nullopt;
  return order_of(*value, *lit.number);
}

Ordering numeric_order(std::string_view stored, const PreparedLiteral& lit) {
  return numeric_stored(StoredText{stored}, lit);
}

// ordered() with the literal read once; `type` is set only for a declared type other than text.
template <class Stored>
Ordering ordered_stored(std::optional<core::ColumnType> type, const Stored& stored, const PreparedLiteral& lit) {
  // A typed order, when there is one, wins; otherwise the order is numeric. Unlike the function
  // path, there is no byte ordering afterwards.
  if (type) {
    if (const Ordering o = typed_stored(*type, stored, lit)) return o;
  }
  return numeric_stored(stored, lit);
}

Ordering ordered_prepared(std::optional<core::ColumnType> type, std::string_view stored,
                          const PreparedLiteral& lit) {
  return ordered_stored(type, StoredText{stored}, lit);
}

// Without an order, Eq and NotEq compare the raw bytes, and every ordering operator is false.
bool apply_op(sql::CompareOp op, Ordering o, std::string_view stored, std::string_view literal) {
  switch (op) {
    case sql::CompareOp::Eq: return o ? *o == 0 : stored == literal;
    case sql::CompareOp::NotEq: return o ? *o != 0 : stored != literal;
    case sql::CompareOp::Lt: return o && *o < 0;
    case sql::CompareOp::LtEq: return o && *o <= 0;
    case sql::CompareOp::Gt: return o && *o > 0;
    case sql::CompareOp::GtEq: return o && *o >= 0;
  }
  return false;
}

// No entry and Text both give no type, so the comparison goes straight to the numeric-then-bytes
// rules.
std::optional<core::ColumnType> comparing_type(const ColumnTypeMap& types, std::string_view column) {
  const auto it = types.find(column);
  if (it == types.end() || it->second == core::ColumnType::Text) return std::nullopt;
  return it->second;
}

// The row id of a function comparison: the "id" field as an unsigned decimal ("+" allowed),
// 0 when missing or not such a number.
uint64_t row_id_of(std::optional<std::string_view> field) {
  if (!field) return 0;
  std::string_view s = *field;
  // Only one leading '+' is dropped; "+" alone then becomes empty and gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // An overflow gives 0, not a clipped value: "18446744073709551616" (2^64) reads as 0.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return 0;
    }
  }
  return value;
}

// The function is evaluated over the row, and its result is rendered as text and compared. With a
// type (the function's return type, or a bare column's declared type), a typed order is tried and
// then a numeric one. Without a type, a numeric order is tried and then the bytes, so "abc" <
// "abd" holds even though neither reads as a number.
bool func_compare_matches(const CompiledPredicate& p,
                          std::span<const std::optional<std::string_view>> fields, int64_t now_ms) {
  // The id comes from the "id" slot through row_id_of, so an absent or non-decimal id reaches the
  // evaluator as 0.
  const scalar::FieldRow row{row_id_of(fields[p.id_slot]), std::nullopt, fields[p.text_slot],
                             fields};
  const scalar::ScalarValue value = scalar::eval_compiled(p.func, row, now_ms);
  // A Null result fails every operator, NotEq included.
  if (value.is_null()) return false;
  // Holds the rendered text of a non-text result; s points into it, so it must live until apply_op
  // returns.
  std::string scratch;
  std::string_view s;
  if (value.kind() == scalar::ScalarValue::Kind::Text) {
    s = value.text_value();
  } else {
    value.append_string(scratch);
    s = scratch;
  }
  // compile_predicate pushes exactly one literal for this kind.
  const PreparedLiteral& lit = p.literals.front();
  Ordering o;
  if (p.type) {
    o = typed_prepared(*p.type, s, lit);
    // When the typed reading fails, the numeric order is tried, with no byte fallback except the
    // one inside typed_stored.
    if (!o) o = numeric_order(s, lit);
  } else {
    o = numeric_order(s, lit);
    if (!o) o = byte_order(s, lit.text);
  }
  return apply_op(p.op, o, s, lit.text);
}

// A Compare, In, Between or Like node on a present stored value.
template <class Stored>
bool leaf_matches(const CompiledPredicate& p, const Stored& stored) {
  using K = CompiledPredicate::Kind;
  switch (p.kind) {
    case K::Compare: {
      const PreparedLiteral& lit = p.literals.front();
      return apply_op(p.op, ordered_stored(p.type, stored, lit), stored.text, lit.text);
    }
    case K::In:
      for (const auto& lit : p.literals) {
        const Ordering o = ordered_stored(p.type, stored, lit);
        // Membership uses the same rule as Eq: an order when one exists, else equal bytes.
        if (o ? *o == 0 : stored.text == lit.text) return true;
      }
      return false;
    case K::Between: {
      const Ordering low = ordered_stored(p.type, stored, p.literals[0]);
      const Ordering high = ordered_stored(p.type, stored, p.literals[1]);
      // Both bounds must give an order. Under an Int column a stored "x" gives none, so BETWEEN 1
      // AND 5 is false and NOT BETWEEN is true.
      const bool in_range = low && *low >= 0 && high && *high <= 0;
      return in_range != p.negated;
    }
    // LIKE ignores the column type and matches the stored text directly.
    case K::Like: return like_matches(stored.text, p.literals.front().text) != p.negated;
    // And, Or and FuncCompare are handled in predicate_matches, so they never arrive here;
    // reaching this case gives false.
    default: return false;
  }
}

}  // namespace

bool text_like(core::ColumnType type) {
  return type == core::ColumnType::Text || type == core::ColumnType::Json ||
         type == core::ColumnType::Uuid || type == core::ColumnType::Vector;
}

// The key stays {false, 0, 0.0} when the text does not read or the type is not one of the five
// listed.
TypedKey typed_key(core::ColumnType type, std::string_view s) {
  TypedKey key;
  switch (type) {
    case core::ColumnType::Int:
      if (const auto v = core::parse_int_value(s)) key = {true, *v, 0.0};
      break;
    case core::ColumnType::Float:
      // A NaN float is rejected, so an ok Float key never holds NaN.
      if (const auto v = core::parse_float_value(s); v && !std::isnan(*v)) key = {true, 0, *v};
      break;
    case core::ColumnType::Bool:
      // Booleans become 0 and 1, so false orders before true.
      if (const auto v = core::parse_bool(s)) key = {true, *v ? 1 : 0, 0.0};
      break;
    case core::ColumnType::Date:
      if (const auto v = scalar::read_date_days(s)) key = {true, *v, 0.0};
      break;
    case core::ColumnType::Timestamp:
      if (const auto v = scalar::read_timestamp_millis(s)) key = {true, *v, 0.0};
      break;
    default: break;
  }
  return key;
}

// The literal is prepared on each call, so repeated comparisons against the same literal read it
// again every time.
Ordering ordered(const ColumnTypeMap& types, std::string_view column, std::string_view value,
                 std::string_view literal) {
  const auto type = comparing_type(types, column);
  return ordered_prepared(type, value, prepare(type, literal));
}

bool typed_eq(const ColumnTypeMap& types, std::string_view column, std::string_view value,
              std::string_view literal) {
  const Ordering o = ordered(types, column, value, literal);
  return o ? *o == 0 : value == literal;
}

// Matches greedily and remembers the last '%'. On a mismatch, that '%' takes one more value
// character and the pattern resumes just after it. Trace "abcbd" against "a%bd": 'a' matches and
// '%' is recorded at value position 1. "b" then matches but "c" fails against 'd', so '%' grows to
// cover "b", then "bc". After that, "bd" matches the rest and the result is true.
bool like_matches(std::string_view value, std::string_view pattern) {
  // Byte positions at character starts; a character is the bytes one decode step covers, so two
  // characters are equal exactly when their bytes are. "%" and "_" are single ASCII bytes.
  const auto char_end = [](std::string_view s, size_t pos) {
    // An ASCII byte is one character; otherwise decode_next advances pos past one character.
    if (static_cast<unsigned char>(s[pos]) < 0x80) return pos + 1;
    base::utf8::decode_next(s, pos);
    return pos;
  };
  size_t t = 0;
  size_t p = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < value.size()) {
    // '%' is checked before any literal match, so it can never match a literal percent sign.
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p;
      star_t = t;
      ++p;
      continue;
    }
    if (p < pattern.size()) {
      const size_t p_end = char_end(pattern, p);
      const size_t t_end = char_end(value, t);
      // '_' consumes one whole value character, which may be several bytes.
      if (pattern[p] == '_' ||
          pattern.substr(p, p_end - p) == value.substr(t, t_end - t)) {
        p = p_end;
        t = t_end;
        continue;
      }
    }
    // With no '%' seen so far, nothing can take up the mismatch.
    if (star_p == std::string_view::npos) return false;
    star_t = char_end(value, star_t);
    t = star_t;
    p = star_p + 1;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

// slots is shared through the recursion, so every node, however deep, indexes the same field
// vector that fill_fields builds from these slots.
CompiledPredicate compile_predicate(const sql::WherePred& predicate, const ColumnTypeMap& types,
                                    scalar::FieldSlots& slots) {
  using K = CompiledPredicate::Kind;
  CompiledPredicate out;
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::WherePred::Compare>) {
          out.kind = K::Compare;
          out.op = node.op;
          out.slot = slots.slot_of(node.column);
          out.type = comparing_type(types, node.column);
          out.literals.push_back(prepare(out.type, node.value));
        } else if constexpr (std::is_same_v<T, sql::WherePred::FuncCompare>) {
          out.kind = K::FuncCompare;
          out.op = node.op;
          out.func = scalar::compile_expr(node.func, types, slots);
          // A FuncCompare is typed by the function's return type or by a bare column's declared
          // type; Text leaves out.type empty, which selects the numeric-then-bytes path.
          core::ColumnType type = core::ColumnType::Text;  // a literal evaluates to Text
          if (const auto* call = std::get_if<sql::Expr::Func>(&node.func.node)) {
            type = scalar::func_return_type(call->name);
          } else if (const auto* column = std::get_if<sql::Expr::Column>(&node.func.node)) {
            if (const auto it = types.find(column->name); it != types.end()) type = it->second;
          }
          if (type != core::ColumnType::Text) out.type = type;
          out.literals.push_back(prepare(out.type, node.value));
          // The "id" and "text" slots are always reserved, because func_compare_matches reads both
          // for the evaluator's row.
          out.id_slot = slots.slot_of("id");
          out.text_slot = slots.slot_of("text");
        } else if constexpr (std::is_same_v<T, sql::WherePred::In>) {
          out.kind = K::In;
          out.slot = slots.slot_of(node.column);
          out.type = comparing_type(types, node.column);
          for (const auto& value : node.values) out.literals.push_back(prepare(out.type, value));
        } else if constexpr (std::is_same_v<T, sql::WherePred::Between>) {
          out.kind = K::Between;
          out.negated = node.negated;
          out.slot = slots.slot_of(node.column);
          out.type = comparing_type(types, node.column);
          out.literals.push_back(prepare(out.type, node.low));
          out.literals.push_back(prepare(out.type, node.high));
        } else if constexpr (std::is_same_v<T, sql::WherePred::Like>) {
          out.kind = K::Like;
          out.negated = node.negated;
          out.slot = slots.slot_of(node.column);
          // Prepared without a type, because only the pattern text is used.
          out.literals.push_back(prepare(std::nullopt, node.pattern));
        } else {
          // Every other node compiles as And if it is And and as Or otherwise, and its members are
          // compiled recursively.
          out.kind = std::is_same_v<T, sql::WherePred::And> ? K::And : K::Or;
          out.members.reserve(node.members.size());
          for (const auto& member : node.members) {
            out.members.push_back(compile_predicate(member, types, slots));
          }
        }
      },
      predicate.node);
  return out;
}

// And and Or stop at the first member that decides them; an empty And is true and an empty Or is
// false.
bool predicate_matches(const CompiledPredicate& p,
                       std::span<const std::optional<std::string_view>> fields, int64_t now_ms) {
  using K = CompiledPredicate::Kind;
  switch (p.kind) {
    case K::And:
      for (const auto& member : p.members) {
        if (!predicate_matches(member, fields, now_ms)) return false;
      }
      return true;
    case K::Or:
      for (const auto& member : p.members) {
        if (predicate_matches(member, fields, now_ms)) return true;
      }
      return false;
    case K::FuncCompare: return func_compare_matches(p, fields, now_ms);
    default: break;
  }
  // fields must have been built from the same slots that compiled p; p.slot indexes it directly.
  const auto& stored = fields[p.slot];
  if (!stored) return false;  // a missing field fails every test, negated ones included
  return leaf_matches(p, StoredText{*stored});
}

// Only leaf kinds give a verdict; the presence check is the caller's, since a ReadValue is always
// a present value.
bool leaf_matches_read(const CompiledPredicate& p, const ReadValue& value) {
  return leaf_matches(p, StoredRead{value});
}

void fill_fields(const scalar::FieldSlots& slots, const MetadataMap& metadata,
                 std::optional<uint64_t> id, std::string& id_text,
                 std::vector<std::optional<std::string_view>>& fields) {
  // Every slot is reset to absent, so nothing from the previous row survives.
  fields.assign(slots.names.size(), std::nullopt);
  // id_text is overwritten on each call, so the fields of an earlier call that point into it
  // become stale.
  if (id) id_text = std::to_string(*id);
  for (size_t i = 0; i < slots.names.size(); ++i) {
    if (id && slots.names[i] == "id") {
      fields[i] = id_text;
    } else if (const auto it = metadata.find(slots.names[i]); it != metadata.end()) {
      fields[i] = it->second;
    }
  }
}

// The predicate is compiled on every call. With no id given, "id" is whatever the metadata map
// holds.
bool metadata_matches(const sql::WherePred& predicate, const MetadataMap& metadata,
                      const ColumnTypeMap& types, int64_t now_ms) {
  scalar::FieldSlots slots;
  const CompiledPredicate compiled = compile_predicate(predicate, types, slots);
  std::string id_text;
  std::vector<std::optional<std::string_view>> fields;
  fill_fields(slots, metadata, std::nullopt, id_text, fields);
  return predicate_matches(compiled, fields, now_ms);
}

Status filter_candidates_by_where(const olap::OlapSource& engine, std::string_view table,
                                  const sql::WherePred& predicate, core::CandidateSet& candidates,
                                  int64_t now_ms) {
  // Returns before any fetch; an empty set stays empty.
  if (candidates.size() == 0) return {};
  ColumnTypeMap types = engine.column_types(table);
  // This forces "id" to compare as an integer whatever the table declares, so id 10 > 9 holds.
  types.insert_or_assign("id", core::ColumnType::Int);
  scalar::FieldSlots slots;
  const CompiledPredicate compiled = compile_predicate(predicate, types, slots);

  const size_t n = candidates.size();
  // fetch_documents visits in its own order and skips deleted or unknown ids, so verdicts are
  // keyed by id rather than by position.
  std::unordered_map<uint64_t, bool> verdicts;  // id -> the predicate holds for its document
  verdicts.reserve(n);
  std::string id_text;
  std::vector<std::optional<std::string_view>> fields;
  // On a fetch error this returns before candidates is touched.
  NYVALO_TRY(engine.fetch_documents(
      table, std::span<const uint64_t>(candidates.ids.data(), n),
      [&](uint64_t id, const MetadataMap& metadata) {
        fill_fields(slots, metadata, id, id_text, fields);
        verdicts.insert_or_assign(id, predicate_matches(compiled, fields, now_ms));
      }));

  core::CandidateSet kept;
  for (size_t i = 0; i < n; ++i) {
    const auto it = verdicts.find(candidates.ids[i]);
    // An id that was never visited has no verdict and is dropped; a repeated id is kept at each
    // position where its verdict is true.
    if (it != verdicts.end() && it->second) kept.push(candidates.ids[i], candidates.scores[i]);
  }
  candidates = std::move(kept);
  return {};
}

std::vector<size_t> typed_sort_order(core::ColumnType type, std::span<const std::string_view> values,
                                     bool descending) {
  // Other types use core::typed_sort_order unchanged.
  if (type != core::ColumnType::Date && type != core::ColumnType::Timestamp) {
    return core::typed_sort_order(type, values, descending);
  }
  struct Key {
    bool parsed;
    int64_t value;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const TypedKey key = typed_key(type, values[i]);
    keys.push_back({key.ok, key.integer, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    // Values that read come first in either direction; those that do not read follow them, ordered
    // by bytes in the requested direction.
    if (a.parsed != b.parsed) return a.parsed;
    if (!a.parsed) {
      return descending ? values[b.index] < values[a.index] : values[a.index] < values[b.index];
    }
    // stable_sort keeps equal keys in input order, so ties keep their original positions.
    return descending ? b.value < a.value : a.value < b.value;
  });
  std::vector<size_t> order(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;
  return order;
}

}  // namespace nyvalo::engine::metadata_filter

/*
 * Holds JSON in memory as a variant tree, with objects stored as vectors of members sorted by key
 * so that lookup and insertion use binary search. read_value builds the tree recursively from the
 * token at the cursor, and parse runs it over a whole text. The numeric accessors move between
 * unsigned, signed and floating alternatives only when the value allows it. to_compact and
 * to_pretty pass the tree to a Writer of the matching style.
 */
#include "base/json_value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_writer.h"

namespace nyvalo::base::json {

Object Object::from_members(std::vector<Member> members) {
  // A stable sort keeps equal keys in input order, so the last one given ends each run, e.g. [b:1,
  // a:2, b:3] sorts to a:2, b:1, b:3 and the loop keeps a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  Object out;
  out.members_.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    out.members_.push_back(std::move(members[i]));
  }
  return out;
}

void Object::set(std::string key, Value value) {
  // The first member not below key is both the match candidate and the insertion point that keeps
  // the vector sorted and unique.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members_.emplace(it, std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// Members are compared in sorted order, so objects built from the same members in different orders
// are equal.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value Value::from_f32(float f) {
  // NaN and the infinities have no JSON number form and become null, while a finite float widens
  // to double with no change of value.
  if (!std::isfinite(f)) return Value();
  return Value(static_cast<double>(f));
}

Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return Value();
  return Value(d);
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data)) return *b;
  return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&data)) return *u;
  // A non-negative i64 is also accepted, e.g. int64_t 5 gives 5 but -1 gives none.
  if (const int64_t* i = std::get_if<int64_t>(&data); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

std::optional<int64_t> Value::as_i64() const {
  if (const int64_t* i = std::get_if<int64_t>(&data)) return *i;
  // A u64 is accepted only up to INT64_MAX, so 9223372036854775808 gives none.
  if (const uint64_t* u = std::get_if<uint64_t>(&data);
      u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const double* d = std::get_if<double>(&data)) return *d;
  // Integers above 2^53 can round, e.g. u64 9007199254740993 becomes 9007199254740992.0.
  if (const uint64_t* u = std::get_if<uint64_t>(&data)) return static_cast<double>(*u);
  if (const int64_t* i = std::get_if<int64_t>(&data)) return static_cast<double>(*i);
  return std::nullopt;
}

Result<Value> read_value(Cursor& c) {
  NYVALO_ASSIGN_OR_RETURN(Token tok, peek_token(c));
  switch (tok) {
    case Token::kNull: {
      NYVALO_TRY(read_null(c));
      return Value();
    }
    case Token::kTrue:
    case Token::kFalse: {
      NYVALO_ASSIGN_OR_RETURN(bool b, read_bool(c));
      return Value(b);
    }
    case Token::kNumber: {
      NYVALO_ASSIGN_OR_RETURN(Number n, read_number(c));
      switch (n.kind) {
        case Number::Kind::kUnsigned: return Value(n.u);
        case Number::Kind::kSigned: return Value(n.i);
        case Number::Kind::kFloat: return Value(n.f);
      }
      return Value();
    }
    case Token::kString: {
      NYVALO_ASSIGN_OR_RETURN(std::string s, read_string(c));
      return Value(std::move(s));
    }
    case Token::kArray: {
      Array items;
      // Each element is read by a recursive read_value call from the callback that read_array runs
      // for each element.
      NYVALO_TRY(read_array(c, [&](Cursor& cur) -> Status {
        Result<Value> item = read_value(cur);  // moved once, straight into the array
        NYVALO_TRY(item);
        items.push_back(std::move(*item));
        return {};
      }));
      return Value(std::move(items));
    }
    case Token::kObject: {
      std::vector<Object::Member> members;
      NYVALO_TRY(begin_object(c, "a map"));
      ListState state;
      std::string_view key;
      while (true) {
        NYVALO_ASSIGN_OR_RETURN(bool more, next_member(c, state, key));
        if (!more) break;
        std::string owned_key(key);  // the value may reuse the cursor's scratch buffer
        Result<Value> item = read_value(c);
        NYVALO_TRY(item);
        members.emplace_back(std::move(owned_key), std::move(*item));
      }
      // Members are passed in reading order, so a repeated key keeps its last value, e.g.
      // {"a":1,"a":2} reads as {"a":2}.
      return Value(Object::from_members(std::move(members)));
    }
  }
  return Value();
}

Result<Value> parse(std::string_view text) {
  return read_document(text, [](Cursor& c) { return read_value(c); });
}

std::string to_compact(const Value& v) {
  // Writer::value walks the whole tree, then take hands the finished text back.
  Writer w(Style::kCompact);
  w.value(v);
  return w.take();
}

std::string to_pretty(const Value& v) {
  Writer w(Style::kPretty);
  w.value(v);
  return w.take();
}

}  // namespace nyvalo::base::json

// Dynamic JSON value tree: any JSON document held in memory, objects with their members in
// ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"

namespace nyvalo::base::json {

struct Value;

// Members of an object, kept sorted by key (byte order) with unique keys. Owns its members.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  // Builds an object from members in any order; of a key given twice the last one stays.
  static Object from_members(std::vector<Member> members);

  // Inserts or replaces the member `key`.
  void set(std::string key, Value value);
  // The member's value, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  size_t size() const;
  bool empty() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  bool operator==(const Object&) const;

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// One JSON value. Integers keep their exact value: u64 for non-negative integers, i64 for
// negative ones; a number with a fraction or exponent (or an integer outside both ranges) is
// f64. Owns its whole subtree.
struct Value {
  using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array,
                            Object>;
  Data data;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(uint64_t u) : data(u) {}
  Value(uint32_t u) : data(uint64_t{u}) {}
  Value(int64_t i) : data(i) {}
  Value(int i) : data(int64_t{i}) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  // A float as the f64 of exactly the same value; non-finite becomes null.
  static Value from_f32(float f);
  // Non-finite becomes null.
  static Value from_f64(double d);

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }

  // The value when it has that type (numbers: when exactly representable), else none.
  std::optional<bool> as_bool() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;  // any number, rounded to the nearest f64
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  Array* as_array() { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  Object* as_object() { return std::get_if<Object>(&data); }

  bool operator==(const Value&) const = default;
};

// Object's members that need Value complete.
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const {
  return members_.begin();
}
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }

// Reads one value of any kind at the cursor (nesting limited; a key given twice in an object
// keeps its last value).
Result<Value> read_value(Cursor& c);
// Parses a whole document into a value.
Result<Value> parse(std::string_view text);

// Compact text (no white space) and pretty text (two-space indent) of a value.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace nyvalo::base::json

// Record reading: one routine that reads any record from its object form or its array form
// under the system's shared rules (keys in any order, unknown keys skipped, duplicates and
// missing required keys refused), given a table of the record's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_reader.h"
#include "base/result.h"

namespace nyvalo::base::json {

// Holds a small callable Status(Cursor&) by value: a lambda that captures references (to the
// record being filled) or a few pointers, at most kCapacity bytes and trivially copyable.
class FieldReader {
 public:
  static constexpr size_t kCapacity = 48;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldReader> &&
             std::is_invocable_r_v<Status, const std::remove_cvref_t<F>&, Cursor&>)
  FieldReader(F&& f)  // NOLINT: implicit by design, so field tables read naturally
  {
    using Callable = std::remove_cvref_t<F>;
    static_assert(sizeof(Callable) <= kCapacity, "field reader captures too much");
    static_assert(alignof(Callable) <= alignof(std::max_align_t));
    static_assert(std::is_trivially_copyable_v<Callable>, "capture by reference");
    std::memcpy(storage_, static_cast<const void*>(std::addressof(f)), sizeof(Callable));
    call_ = [](const void* storage, Cursor& c) -> Status {
      return (*std::launder(static_cast<const Callable*>(storage)))(c);
    };
  }

  Status operator()(Cursor& c) const { return call_(storage_, c); }

 private:
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
  Status (*call_)(const void*, Cursor&);
};

// How a field treats its key being absent.
enum class Presence : uint8_t {
  kRequired,   // object form: "missing field `{}`"; array form: invalid length
  kOptional,   // object form: absent leaves the field as it is (none); array form: required
               // element (null allowed by the field's reader)
  kDefaulted,  // absent in either form leaves the field at its default
};

// One field of a record: its key, how absence is treated and the reader that stores the
// value at the cursor into the caller's record.
struct Field {
  std::string_view name;
  Presence presence;
  FieldReader read;
};

// Reads a record named `struct_name` whose fields are listed in declaration order (at most
// 64).
// - Object form: each known key's value goes through its field reader; unknown keys are
//   skipped; "duplicate field `{}`" at the second occurrence of a key; "missing field `{}`"
//   for the first absent kRequired field in declaration order, at the closing brace.
// - Array form: the elements are the field values in declaration order. Too few gives
//   "invalid length {n}, expected {length_expectation}" (by default "struct {name} with
//   {count} elements"); too many gives "invalid length {n}, expected {count} elements in
//   sequence".
// - Any other value: "invalid type: {}, expected struct {name}".
// Example, for a record {name, kind, dim, ids}:
//   return read_record(c, "ColumnDef", {
//       {"name", Presence::kRequired, into(def.name, read_string)},
//       {"kind", Presence::kRequired, into(def.kind, enum_of<ColumnKind>("ColumnKind", kKinds))},
//       {"dim", Presence::kOptional, into(def.dim, optional_of(read_u32))},
//       {"ids", Presence::kDefaulted, into(def.ids, vector_of(read_u64))},
//   });
Status read_record(Cursor& c, std::string_view struct_name, std::span<const Field> fields,
                   std::string_view length_expectation = {});

inline Status read_record(Cursor& c, std::string_view struct_name,
                          std::initializer_list<Field> fields,
                          std::string_view length_expectation = {}) {
  return read_record(c, struct_name, std::span<const Field>(fields.begin(), fields.size()),
                     length_expectation);
}

// A JSON array of exactly elements.size() values (a pair, a triple), each read in order by its
// reader. Too few or too many: "invalid length {n}, expected a tuple of size {size}"; another
// value: "invalid type: {}, expected a tuple of size {size}".
Status read_tuple(Cursor& c, std::span<const FieldReader> elements);

inline Status read_tuple(Cursor& c, std::initializer_list<FieldReader> elements) {
  return read_tuple(c, std::span<const FieldReader>(elements.begin(), elements.size()));
}

// Adapts a typed reader (Cursor&) -> Result<T> into a field reader that assigns to `target`.
template <class T, class F>
auto into(T& target, F&& read_item) {
  return [&target, read_item = std::forward<F>(read_item)](Cursor& c) -> Status {
    NYVALO_ASSIGN_OR_RETURN(auto value, read_item(c));
    target = std::move(value);
    return {};
  };
}

}  // namespace nyvalo::base::json

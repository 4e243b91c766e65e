// Field tables: a JSON record lists its fields once, and that one list drives its writer
// (compact and pretty text), its value tree and its reader.
//
// A record opts in with a `json_fields` function next to its type (same namespace, found by
// argument-dependent lookup); an enumeration with a `json_enum` function:
//
//   enum class Mode : uint8_t { Fast = 0, Exact = 1 };       // values are name indices
//   inline constexpr std::string_view kModeNames[] = {"fast", "exact"};
//   constexpr base::json::EnumNames json_enum(base::json::Tag<Mode>) {
//     return {"Mode", kModeNames};
//   }
//
//   struct Shard {
//     std::string name;
//     Mode mode = Mode::Fast;
//     std::optional<uint32_t> dim;
//     std::optional<std::string> note;
//     std::vector<uint64_t> ids;
//     uint64_t size = 0;
//   };
//   constexpr auto json_fields(base::json::Tag<Shard>) {
//     using namespace base::json::fields;
//     return record("Shard",                                  // "struct Shard" in errors
//                   required("name", &Shard::name),
//                   required("mode", &Shard::mode),
//                   optional("dim", &Shard::dim),             // missing or null: none
//                   omitted_when_none("note", &Shard::note),  // as optional; none: no key
//                   defaulted("ids", &Shard::ids),            // missing: the default
//                   required("size", &Shard::size, DecimalText{}));  // this field's own codec
//   }
//
// Then base::json::write_json(writer, shard), to_json_value(shard) and read_json(cursor, shard)
// exist (write_json and read_json are also found unqualified through their Writer and Cursor;
// core/record_json.h brings all three into nyvalo::core and adds the whole-text helpers
// to_compact_json, to_pretty_json and from_json_text), with these rules:
// - Writing: every field in declaration order, an empty optional as null (or left out when
//   declared omitted_when_none); 32-bit floats as their shortest text, non-finite floats as null.
// - Value tree: the same members, in key byte order; a 32-bit float as the f64 of the same value.
// - Reading: the record starts from its default value (T{}); then the shared record rules of
//   read_record (object or array form, unknown keys skipped, duplicates and missing required
//   keys refused).
//
// Field value types: bool, the fixed-width integers, float, double, std::string, enumerations
// with json_enum, records with json_fields, std::optional, std::vector, std::pair (a two-element
// array) and std::map<std::string, V> (an object) of any of these, and any type with a
// `json_codec(Tag<T>)` function that returns its codec. A codec is a struct with
//   static void write(Writer&, const T&);
//   static Value value(const T&);
//   static Status read(Cursor&, T&);
// and may also be given for one field only, as the last argument of required, optional,
// omitted_when_none or defaulted (DecimalText above: a u64 written as a decimal string).
// `tuple(...)` in place of `record(...)` lists the elements of a fixed-size JSON array (a pair,
// a triple): written and read as that array, with read_tuple's errors.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace nyvalo::base::json {

// Names a type for the json_fields / json_enum / json_codec lookups.
template <class T>
struct Tag {};

// An enumeration's JSON name and its value names, indexed by the enumerator's value. The names
// must outlive every use (a static array).
struct EnumNames {
  std::string_view enum_name;
  std::span<const std::string_view> names;
};

// The codec of a type; specialised below for every supported kind of value.
template <class T>
struct Codec;

// Marks a field without its own codec: the field's type decides.
struct TypeCodec {};

// One field of a table: the key, the member, how absence is treated, its codec, and whether
// an empty optional leaves its key out of the written forms.
template <class R, class M, class C, bool kOmitWhenNone = false>
struct FieldDef {
  using Record = R;
  using Member = M;
  using FieldCodec = std::conditional_t<std::is_same_v<C, TypeCodec>, Codec<M>, C>;
  static constexpr bool kOmit = kOmitWhenNone;

  std::string_view key;
  M R::*member;
  Presence presence;
};

// The field list of a record; `as_tuple` for a record written as a fixed-size array.
template <class R, class... F>
struct RecordTable {
  std::string_view name;
  bool as_tuple;
  std::tuple<F...> fields;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

namespace fields {

template <class R, class M, class C = TypeCodec>
constexpr FieldDef<R, M, C> required(std::string_view key, M R::*member, C = {}) {
  return {key, member, Presence::kRequired};
}

// A field of type std::optional: a missing key or null reads as none; written as null when none.
template <class R, class M, class C = TypeCodec>
constexpr FieldDef<R, M, C> optional(std::string_view key, M R::*member, C = {}) {
  static_assert(kIsOptional<M>, "an optional field is a std::optional");
  return {key, member, Presence::kOptional};
}

// Like optional, but an empty value leaves the key out of the text and the value tree; as writers
// leave it out, a missing trailing element of the array form reads as none too.
template <class R, class M, class C = TypeCodec>
constexpr FieldDef<R, M, C, true> omitted_when_none(std::string_view key, M R::*member, C = {}) {
  static_assert(kIsOptional<M>, "an omitted field is a std::optional");
  return {key, member, Presence::kDefaulted};
}

// A missing key (also a missing trailing element in the array form) keeps the default.
template <class R, class M, class C = TypeCodec>
constexpr FieldDef<R, M, C> defaulted(std::string_view key, M R::*member, C = {}) {
  return {key, member, Presence::kDefaulted};
}

// One element of a tuple.
template <class R, class M, class C = TypeCodec>
constexpr FieldDef<R, M, C> element(M R::*member, C = {}) {
  return {std::string_view(), member, Presence::kRequired};
}

template <class F, class... Rest>
constexpr auto record(std::string_view name, F first, Rest... rest) {
  using R = typename F::Record;
  static_assert((std::is_same_v<R, typename Rest::Record> && ...), "fields of one record");
  static_assert(1 + sizeof...(Rest) <= 64, "at most 64 fields");
  return RecordTable<R, F, Rest...>{name, false, {first, rest...}};
}

template <class F, class... Rest>
constexpr auto tuple(F first, Rest... rest) {
  using R = typename F::Record;
  static_assert((std::is_same_v<R, typename Rest::Record> && ...), "elements of one tuple");
  return RecordTable<R, F, Rest...>{std::string_view(), true, {first, rest...}};
}

}  // namespace fields

template <class T>
concept HasFieldTable = requires { json_fields(Tag<T>{}); };
template <class T>
concept HasEnumNames = std::is_enum_v<T> && requires { json_enum(Tag<T>{}); };
template <class T>
concept HasCustomCodec = requires { json_codec(Tag<T>{}); };

// Types the generic write_json / to_json_value / read_json take.
template <class T>
concept Encodable = requires(Writer& w, const T& v, Cursor& c, T& out) {
  Codec<T>::write(w, v);
  { Codec<T>::value(v) } -> std::same_as<Value>;
  { Codec<T>::read(c, out) } -> std::same_as<Status>;
};

template <class T>
  requires Encodable<T>
void write_json(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
  requires Encodable<T>
Value to_json_value(const T& value) {
  return Codec<T>::value(value);
}

// Replaces `value` with the one read at the cursor (partly filled on failure).
template <class T>
  requires Encodable<T>
Status read_json(Cursor& c, T& value) {
  return Codec<T>::read(c, value);
}

// ---- scalar codecs ------------------------------------------------------------------------

namespace detail {

template <class T>
Status assign(Result<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

template <class T, auto kWrite, auto kRead>
struct ScalarCodec {
  static void write(Writer& w, const T& v) { (w.*kWrite)(v); }
  static Value value(const T& v) { return Value(v); }
  static Status read(Cursor& c, T& out) { return assign(kRead(c), out); }
};

}  // namespace detail

template <>
struct Codec<bool> : detail::ScalarCodec<bool, &Writer::boolean, read_bool> {};
template <>
struct Codec<std::string> : detail::ScalarCodec<std::string, &Writer::string, read_string> {};
template <>
struct Codec<uint64_t> : detail::ScalarCodec<uint64_t, &Writer::u64, read_u64> {};
template <>
struct Codec<int64_t> : detail::ScalarCodec<int64_t, &Writer::i64, read_i64> {};

namespace detail {

template <class T, auto kRead>
struct UnsignedCodec {
  static void write(Writer& w, const T& v) { w.u64(v); }
  static Value value(const T& v) { return Value(uint64_t{v}); }
  static Status read(Cursor& c, T& out) { return assign(kRead(c), out); }
};

}  // namespace detail

template <>
struct Codec<uint32_t> : detail::UnsignedCodec<uint32_t, read_u32> {};
template <>
struct Codec<uint16_t> : detail::UnsignedCodec<uint16_t, read_u16> {};
template <>
struct Codec<uint8_t> : detail::UnsignedCodec<uint8_t, read_u8> {};

template <>
struct Codec<int32_t> {
  static void write(Writer& w, const int32_t& v) { w.i64(v); }
  static Value value(const int32_t& v) { return Value(int64_t{v}); }
  static Status read(Cursor& c, int32_t& out) { return detail::assign(read_i32(c), out); }
};

template <>
struct Codec<float> {
  static void write(Writer& w, const float& v) { w.f32(v); }
  static Value value(const float& v) { return Value::from_f32(v); }
  static Status read(Cursor& c, float& out) { return detail::assign(read_f32(c), out); }
};

template <>
struct Codec<double> {
  static void write(Writer& w, const double& v) { w.f64(v); }
  static Value value(const double& v) { return Value::from_f64(v); }
  static Status read(Cursor& c, double& out) { return detail::assign(read_f64(c), out); }
};

// ---- containers ---------------------------------------------------------------------------

// null when none; read: null is none, anything else through T's codec.
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value value(const std::optional<T>& v) {
    return v ? Codec<T>::value(*v) : Value(nullptr);
  }
  static Status read(Cursor& c, std::optional<T>& out) {
    NYVALO_ASSIGN_OR_RETURN(const bool is_null, take_null(c));
    if (is_null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::read(c, *out);
  }
};

// A JSON array; read: "invalid type: ..., expected a sequence" for anything else.
template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value value(const std::vector<T>& v) {
    Array out;
    out.reserve(v.size());
    for (const T& item : v) out.push_back(Codec<T>::value(item));
    return Value(std::move(out));
  }
  static Status read(Cursor& c, std::vector<T>& out) {
    out.clear();
    return read_array(c, [&out](Cursor& cur) -> Status {
      return Codec<T>::read(cur, out.emplace_back());  // read in place
    });
  }
};

// The pair [first, second]; read with read_tuple's errors ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Value value(const std::pair<A, B>& v) {
    return Value(Array{Codec<A>::value(v.first), Codec<B>::value(v.second)});
  }
  static Status read(Cursor& c, std::pair<A, B>& out) {
    return read_tuple(c, {[&first = out.first](Cursor& cur) { return Codec<A>::read(cur, first); },
                          [&second = out.second](Cursor& cur) { return Codec<B>::read(cur, second); }});
  }
};

// A JSON object, members in key byte order; read: a key given twice keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<V>::write(w, item);
    }
    w.end_object();
  }
  static Value value(const std::map<std::string, V>& v) {
    Object out;
    for (const auto& [key, item] : v) out.set(key, Codec<V>::value(item));
    return Value(std::move(out));
  }
  static Status read(Cursor& c, std::map<std::string, V>& out) {
    out.clear();
    return read_object(c, [&out](std::string_view key, Cursor& cur) -> Status {
      V item{};
      NYVALO_TRY(Codec<V>::read(cur, item));
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    });
  }
};

// ---- enumerations, records, custom forms --------------------------------------------------

// The enumerator's name as a JSON string; read with read_variant (exact names, or the
// one-member object form).
template <class E>
  requires HasEnumNames<E>
struct Codec<E> {
  static std::string_view name(E v) {
    constexpr EnumNames kNames = json_enum(Tag<E>{});
    const auto index = static_cast<size_t>(v);
    return index < kNames.names.size() ? kNames.names[index] : kNames.names[0];
  }
  static void write(Writer& w, const E& v) { w.string(name(v)); }
  static Value value(const E& v) { return Value(name(v)); }
  static Status read(Cursor& c, E& out) {
    constexpr EnumNames kNames = json_enum(Tag<E>{});
    NYVALO_ASSIGN_OR_RETURN(const size_t index, read_variant(c, kNames.enum_name, kNames.names));
    out = static_cast<E>(index);
    return {};
  }
};

template <class T>
  requires HasCustomCodec<T>
struct Codec<T> : decltype(json_codec(Tag<T>{})) {};

template <class T>
  requires HasFieldTable<T>
struct Codec<T> {
  static constexpr auto kTable = json_fields(Tag<T>{});
  static constexpr size_t kCount = std::tuple_size_v<decltype(kTable.fields)>;

  static void write(Writer& w, const T& v) {
    if constexpr (kTable.as_tuple) {
      w.begin_array();
      std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, kTable.fields);
      w.end_array();
      return;
    }
    w.begin_object();
    std::apply([&](const auto&... f) { (write_member(w, v, f), ...); }, kTable.fields);
    w.end_object();
  }

  static Value value(const T& v) {
    if constexpr (kTable.as_tuple) {
      Array out;
      out.reserve(kCount);
      std::apply([&](const auto&... f) { (out.push_back(field_value(v, f)), ...); },
                 kTable.fields);
      return Value(std::move(out));
    }
    std::vector<Object::Member> members;
    members.reserve(kCount);
    std::apply([&](const auto&... f) { (add_member(members, v, f), ...); }, kTable.fields);
    return Value(Object::from_members(std::move(members)));
  }

  static Status read(Cursor& c, T& out) {
    out = T{};
    if constexpr (kTable.as_tuple) {
      const std::array<FieldReader, kCount> readers = std::apply(
          [&](const auto&... f) { return std::array<FieldReader, kCount>{field_reader(out, f)...}; },
          kTable.fields);
      return read_tuple(c, std::span<const FieldReader>(readers));
    }
    const std::array<Field, kCount> table = std::apply(
        [&](const auto&... f) {
          return std::array<Field, kCount>{Field{f.key, f.presence, field_reader(out, f)}...};
        },
        kTable.fields);
    return read_record(c, kTable.name, std::span<const Field>(table));
  }

 private:
  template <class F>
  static void write_field(Writer& w, const T& v, const F& f) {
    F::FieldCodec::write(w, v.*f.member);
  }
  template <class F>
  static void write_member(Writer& w, const T& v, const F& f) {
    if constexpr (F::kOmit) {
      if (!(v.*f.member).has_value()) return;
    }
    w.key(f.key);
    write_field(w, v, f);
  }
  template <class F>
  static void add_member(std::vector<Object::Member>& members, const T& v, const F& f) {
    if constexpr (F::kOmit) {
      if (!(v.*f.member).has_value()) return;
    }
    members.emplace_back(std::string(f.key), field_value(v, f));
  }
  template <class F>
  static Value field_value(const T& v, const F& f) {
    return F::FieldCodec::value(v.*f.member);
  }
  template <class F>
  static FieldReader field_reader(T& out, const F& f) {
    return [&target = out.*f.member](Cursor& c) -> Status { return F::FieldCodec::read(c, target); };
  }
};

}  // namespace nyvalo::base::json

#include "engine/olap/column_values.h"

#include "core/typed_compare.h"
#include "engine/expr/value.h"
#include "engine/olap/program.h"

namespace nyvalo::engine::olap {

namespace {

// Reading keys: one family per kind of reading, the declared type in the low bits.
constexpr uint32_t kNumberKey = 1;
constexpr uint32_t kTypedKey = 0x100;
constexpr uint32_t kAggregateKey = 0x200;

// Extends the reading of `key` to every code of the column; read(value, reading, code) fills
// code's integer or float and answers whether it read.
template <class Read>
const Reading& extended(const index::TextColumn& column, uint32_t key, bool integers, Read&& read) {
  Reading& reading = column.reading(key);
  const size_t codes = column.size();
  if (reading.values == codes && !reading.valid.empty()) return reading;
  (integers ? reading.integers.resize(codes + 1) : reading.reals.resize(codes + 1));
  reading.valid.resize(codes / 64 + 1, 0);
  for (size_t code = reading.values + 1; code <= codes; ++code) {
    if (read(column.value(static_cast<uint32_t>(code)), reading, code)) {
      reading.valid[code >> 6] |= uint64_t{1} << (code & 63);
    } else {
      reading.all_valid = false;
    }
  }
  reading.values = codes;
  return reading;
}

}  // namespace

const Reading& number_reading(const index::TextColumn& column) {
  return extended(column, kNumberKey, false, [](std::string_view text, Reading& reading, size_t code) {
    const std::optional<double> number = scalar::read_number(text);
    if (number) reading.reals[code] = *number;
    return number.has_value();
  });
}

const Reading& typed_reading(const index::TextColumn& column, core::ColumnType type) {
  const bool real = type == core::ColumnType::Float;
  return extended(column, kTypedKey | static_cast<uint32_t>(type), !real,
                  [type, real](std::string_view text, Reading& reading, size_t code) {
                    const metadata_filter::TypedKey key = metadata_filter::typed_key(type, text);
                    if (real) {
                      reading.reals[code] = key.real;
                    } else {
                      reading.integers[code] = key.integer;
                    }
                    return key.ok;
                  });
}

const Reading& aggregate_reading(const index::TextColumn& column, const scalar::CompiledExpr& field) {
  if (field_number_is_plain(field)) return number_reading(column);
  const auto declared = static_cast<uint32_t>(*field.declared);  // not plain: declared
  return extended(column, kAggregateKey | declared, false,
                  [&field](std::string_view text, Reading& reading, size_t code) {
                    const std::optional<double> number = field_number(field, text);
                    if (number) reading.reals[code] = *number;
                    return number.has_value();
                  });
}

metadata_filter::ReadValue read_value(const index::TextColumn& column, uint32_t code, const Reading& number,
                                      const Reading* typed) {
  metadata_filter::ReadValue value;
  value.text = column.value(code);
  if (number.is_valid(code)) value.number = number.reals[code];
  if (typed != nullptr && typed->is_valid(code)) {
    value.typed.ok = true;
    if (typed->integers.empty()) {
      value.typed.real = typed->reals[code];
    } else {
      value.typed.integer = typed->integers[code];
    }
  }
  return value;
}

}  // namespace nyvalo::engine::olap

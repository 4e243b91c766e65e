#include "engine/olap/column_values.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <vector>

#include "core/typed_compare.h"
#include "engine/expr/value.h"
#include "engine/olap/program.h"

namespace nyvalo::engine::olap {

namespace {

// Reading keys: one family per kind of reading, the declared type in the low bits.
constexpr uint32_t kNumberKey = 1;
constexpr uint32_t kTypedKey = 0x100;
constexpr uint32_t kAggregateKey = 0x200;

constexpr size_t kBlockCodes = 65536;  // codes read per task when many are new (a multiple of 64)

// Extends the reading of `key` to every code of the column; read(value, reading, code) fills
// code's integer or float and answers whether it read. Many new codes are read in blocks on the
// pool (each block owns whole words of validity bits).
template <class Read>
const Reading& extended(const index::TextColumn& column, uint32_t key, bool integers, Read&& read) {
  Reading& reading = column.reading(key);
  const size_t codes = column.size();
  if (reading.values == codes && !reading.valid.empty()) return reading;
  (integers ? reading.integers.resize(codes + 1) : reading.reals.resize(codes + 1));
  reading.valid.resize(codes / 64 + 1, 0);
  // Reads codes [begin, end); false when one did not read.
  const auto read_range = [&](size_t begin, size_t end) {
    bool all = true;
    for (size_t code = begin; code < end; ++code) {
      if (read(column.value(static_cast<uint32_t>(code)), reading, code)) {
        reading.valid[code >> 6] |= uint64_t{1} << (code & 63);
      } else {
        all = false;
      }
    }
    return all;
  };
  size_t next = reading.values + 1;
  const size_t aligned = std::min(codes + 1, (next + 63) / 64 * 64);
  bool all = read_range(next, aligned);
  next = aligned;
  const size_t blocks = (codes + 1 - next + kBlockCodes - 1) / kBlockCodes;
  if (blocks > 1) {
    std::vector<uint8_t> block_all(blocks, 1);
    tbb::task_arena arena;
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
        const size_t begin = next + b * kBlockCodes;
        block_all[b] = read_range(begin, std::min(codes + 1, begin + kBlockCodes)) ? 1 : 0;
      });
    });
    for (const uint8_t block : block_all) all = all && block != 0;
  } else {
    all = read_range(next, codes + 1) && all;
  }
  if (!all) reading.all_valid = false;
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

metadata_filter::ReadValue read_value(const index::TextColumn& column, uint32_t code, const Reading* number,
                                      const Reading* typed) {
  metadata_filter::ReadValue value;
  value.text = column.value(code);
  if (number != nullptr && number->is_valid(code)) value.number = number->reals[code];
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

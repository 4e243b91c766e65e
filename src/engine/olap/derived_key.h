// A function of one column's value read as a key column of its own: per code of the column (0,
// no value, among them) the code of the function's text. A code's text is worked out the first
// time a reader asks for it, so a scan that stops early (a LIMIT) or never meets most values pays
// only for the values it meets. Owned by one statement's run; one per part and key, never shared
// between threads.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/expr/functions.h"
#include "index/table_columns.h"

namespace nyvalo::engine::olap {

struct DerivedKey {
  static constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();

  const scalar::CompiledExpr* expr = nullptr;  // borrowed: reads the one field the column holds
  const index::TextColumn* column = nullptr;   // borrowed
  int64_t now_ms = 0;
  index::TextColumn texts;      // the function's distinct texts; key code k is text k + 1
  std::vector<uint32_t> codes;  // per code of the column: its key code, kUnseen until asked
  size_t unseen = 0;            // the codes still kUnseen
  std::string scratch;          // the text being worked out

  // The key codes run from 0 to below this: the function's distinct texts once every code is
  // worked out, else as many as the column's codes (no function gives more texts than inputs).
  uint64_t range() const;
};

// Sets the key up over the column with only code 0 (no value) worked out.
void start_derived_key(DerivedKey& key, const scalar::CompiledExpr& expr, const index::TextColumn& column,
                       int64_t now_ms);

// Works out the key code of a column code not asked for before.
uint32_t derive_code(DerivedKey& key, uint32_t column_code);

// Works out every code of the column not asked for before.
void derive_all(DerivedKey& key);

// The key code of a column code, worked out on first sight.
inline uint32_t key_code(DerivedKey& key, uint32_t column_code) {
  const uint32_t code = key.codes[column_code];
  return code != DerivedKey::kUnseen ? code : derive_code(key, column_code);
}

}  // namespace nyvalo::engine::olap

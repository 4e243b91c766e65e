/*
 * Fills a DerivedKey lazily. start_derived_key gives every column code a kUnseen slot and works
 * out code 0. derive_code runs the function over one value and interns the resulting text.
 * derive_all sweeps whatever codes remain.
 */
#include "engine/olap/derived_key.h"

#include <optional>
#include <span>
#include <string_view>

namespace nyvalo::engine::olap {

uint64_t DerivedKey::range() const { return unseen == 0 ? texts.size() : codes.size(); }

void start_derived_key(DerivedKey& key, const scalar::CompiledExpr& expr, const index::TextColumn& column,
                       int64_t now_ms) {
  key.expr = &expr;
  key.column = &column;
  key.now_ms = now_ms;
  // There is one slot per column code plus code 0, which stands for a row without the field.
  key.codes.assign(column.size() + 1, DerivedKey::kUnseen);
  key.unseen = key.codes.size();
  // Code 0 (no value) first, so that a column every row fills is worked out once its values are.
  derive_code(key, 0);
}

uint32_t derive_code(DerivedKey& key, uint32_t column_code) {
  const std::optional<std::string_view> field =
      column_code == 0 ? std::nullopt : std::optional<std::string_view>(key.column->value(column_code));
  scalar::FieldRow row;
  row.fields = std::span<const std::optional<std::string_view>>(&field, 1);
  key.scratch.clear();
  scalar::eval_compiled(*key.expr, row, key.now_ms).append_string(key.scratch);
  // Equal texts intern to one number, so column values giving the same text share a key code.
  const uint32_t code = key.texts.intern(key.scratch) - 1;
  key.codes[column_code] = code;
  --key.unseen;
  return code;
}

void derive_all(DerivedKey& key) {
  // Stops once unseen reaches zero; key_code skips codes already worked out.
  for (uint32_t code = 0; code < key.codes.size() && key.unseen != 0; ++code) key_code(key, code);
}

}  // namespace nyvalo::engine::olap

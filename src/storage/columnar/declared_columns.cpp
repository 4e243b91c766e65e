/*
 * Finds the column a metadata key feeds by folding ASCII capitals to lower case and
 * binary-searching the column list, which the constructor sorts through
 * typed_schema::sorted_column_types. canonical and check read that column's base type and turn an
 * unreadable value into one shared refusal message; check skips the lookup.
 */
#include "storage/columnar/declared_columns.h"

#include <algorithm>

#include "base/text_format.h"
#include "storage/columnar/value_codec.h"

namespace nyvalo::storage::columnar {

DeclaredColumns::DeclaredColumns(std::span<const ColumnTypeEntry> column_types)
    : entries_(typed_schema::sorted_column_types(column_types)) {}

namespace {

std::string refusal(std::string_view key, std::string_view value, core::ColumnType type) {
  return base::format_text("field '{}' value '{}' is not a valid {}", key, value, core::column_type_name(type));
}

}  // namespace

int DeclaredColumns::column_of(std::string_view key, std::string& lower) const {
  if (entries_.empty()) return -1;
  lower.assign(key);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
  // The search needs entries_ sorted by name. Only A to Z are folded, so other letters must match
  // exactly.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), lower,
                                   [](const ColumnTypeEntry& entry, const std::string& name) { return entry.first < name; });
  return it != entries_.end() && it->first == lower ? static_cast<int>(it - entries_.begin()) : -1;
}

Result<std::optional<std::string>> DeclaredColumns::canonical(std::string_view key, std::string_view value) const {
  std::string lower;
  const int column = column_of(key, lower);
  // A key that feeds no column is a success with no text, not a refusal.
  if (column < 0) return std::optional<std::string>();
  const core::ColumnType type = entries_[static_cast<size_t>(column)].second.base;
  std::optional<std::string> text = metadata_codec::canonical_value(type, value);
  if (!text) return Err(refusal(key, value, type));
  return text;
}

Status DeclaredColumns::check(int column, std::string_view key, std::string_view value) const {
  // The position is used unchecked: it must be a non-negative result of column_of on this object.
  const core::ColumnType type = entries_[static_cast<size_t>(column)].second.base;
  if (!metadata_codec::has_canonical_value(type, value)) return Err(refusal(key, value, type));
  return {};
}

}  // namespace nyvalo::storage::columnar

// The declared columns of a table as documents meet them: which metadata key feeds which typed
// column (keys matched without ASCII case) and the one text a value of that column takes. Built
// per write or per ingest call from the manifest's column types; owned by its caller.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::storage::columnar {

class DeclaredColumns {
 public:
  explicit DeclaredColumns(std::span<const ColumnTypeEntry> column_types);

  // The columns, lower-cased, sorted and unique (the segment schema's order).
  const ColumnTypes& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Position in entries() of the column a metadata key feeds, or -1; `lower` is scratch space and
  // holds the lower-cased key afterwards.
  int column_of(std::string_view key, std::string& lower) const;

  // The canonical text (metadata_codec::canonical_value) of a value of the column `key` feeds:
  // none when the key feeds no column; the message "field '{key}' value '{value}' is not a valid
  // {type}" when the value does not read as the column's type.
  Result<std::optional<std::string>> canonical(std::string_view key, std::string_view value) const;

  // canonical's refusal of a value of the column at `column` in entries(), fed by `key`, without
  // making the canonical text: none when the value reads as the column's type.
  Status check(int column, std::string_view key, std::string_view value) const;

 private:
  ColumnTypes entries_;
};

}  // namespace nyvalo::storage::columnar

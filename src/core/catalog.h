// The SQL-level registry of an open database's tables: one TableManifest per table, keyed by
// its name, with the table's retrieval mode and compression settings. Plain data, no I/O; the
// catalog.json file that holds the entries belongs to the SQL front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.h"
#include "core/compression.h"
#include "core/record_json.h"
#include "core/schema.h"
#include "core/schema_json.h"

namespace nyvalo::core {

// A table's retrieval mode; the JSON form is the name as written here.
enum class IndexMode : uint8_t {
  Text = 0,
  Hybrid = 1,
  Vector = 2,
};

inline constexpr std::string_view kIndexModeNames[] = {"Text", "Hybrid", "Vector"};

// Names matched exactly, letter case included.
constexpr base::json::EnumNames json_enum(base::json::Tag<IndexMode>) {
  return {"IndexMode", kIndexModeNames};
}

// One table's catalog entry. Owns all of its fields.
struct TableManifest {
  std::string name;  // the catalog key
  Schema schema;
  IndexMode index_mode = IndexMode::Text;
  std::optional<uint32_t> vector_dim;
  bool sparse_enabled = false;
  bool graph_enabled = false;  // set when a declared column type mentions GRAPH
  CompressionConfig compression;
  std::vector<uint32_t> segments;  // segment numbers, in order

  bool operator==(const TableManifest&) const = default;
};

// Map from table name (exact, case-sensitive) to its entry; each key equals its entry's name.
// Iteration order is unspecified. Owned by the SQL binder; used by one caller at a time.
class Catalog {
 public:
  // Inserts the entry under its name; an entry of the same name is replaced.
  void register_table(TableManifest manifest);

  const TableManifest* get(std::string_view name) const;
  // The caller must not change the entry's name.
  TableManifest* get_mut(std::string_view name);

  // Every entry once, in the map's own order.
  auto iter_tables() const { return std::views::values(tables_); }

  size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.empty(); }

 private:
  base::StringMap<TableManifest> tables_;  // keys drawn when the catalog is built
};

// Every key required but "vector_dim" (missing or null is none).
constexpr auto json_fields(base::json::Tag<TableManifest>) {
  using namespace base::json::fields;
  return record("TableManifest",
                required("name", &TableManifest::name),
                required("schema", &TableManifest::schema),
                required("index_mode", &TableManifest::index_mode),
                optional("vector_dim", &TableManifest::vector_dim),
                required("sparse_enabled", &TableManifest::sparse_enabled),
                required("graph_enabled", &TableManifest::graph_enabled),
                required("compression", &TableManifest::compression),
                required("segments", &TableManifest::segments));
}

}  // namespace nyvalo::core

#include "core/catalog.h"

#include <utility>

#include "core/record_json.h"
#include "core/schema_json.h"

namespace nyvalo::core {

std::string_view index_mode_name(IndexMode mode) {
  switch (mode) {
    case IndexMode::Text: return "Text";
    case IndexMode::Hybrid: return "Hybrid";
    case IndexMode::Vector: return "Vector";
  }
  return "Text";
}

void Catalog::register_table(TableManifest manifest) {
  if (auto it = tables_.find(std::string_view(manifest.name)); it != tables_.end()) {
    it->second = std::move(manifest);
    return;
  }
  std::string key = manifest.name;
  tables_.emplace(std::move(key), std::move(manifest));
}

const TableManifest* Catalog::get(std::string_view name) const {
  if (tables_.empty()) return nullptr;
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

TableManifest* Catalog::get_mut(std::string_view name) {
  if (tables_.empty()) return nullptr;
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

void write_json(base::json::Writer& w, IndexMode mode) { w.string(index_mode_name(mode)); }

void write_json(base::json::Writer& w, const TableManifest& manifest) {
  w.begin_object();
  w.key("name");
  w.string(manifest.name);
  w.key("schema");
  write_json(w, manifest.schema);
  w.key("index_mode");
  write_json(w, manifest.index_mode);
  w.key("vector_dim");
  if (manifest.vector_dim) {
    w.u64(*manifest.vector_dim);
  } else {
    w.null();
  }
  w.key("sparse_enabled");
  w.boolean(manifest.sparse_enabled);
  w.key("graph_enabled");
  w.boolean(manifest.graph_enabled);
  w.key("compression");
  write_json(w, manifest.compression);
  w.key("segments");
  w.begin_array();
  for (uint32_t segment : manifest.segments) w.u64(segment);
  w.end_array();
  w.end_object();
}

Status read_json(base::json::Cursor& c, IndexMode& mode) {
  Result<size_t> index = base::json::read_variant(c, "IndexMode", kIndexModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  mode = static_cast<IndexMode>(*index);
  return {};
}

Status read_json(base::json::Cursor& c, TableManifest& manifest) {
  manifest = TableManifest{};
  using base::json::Field;
  using base::json::into;
  using base::json::Presence;
  return base::json::read_record(
      c, "TableManifest",
      {
          Field{"name", Presence::kRequired, into(manifest.name, base::json::read_string)},
          Field{"schema", Presence::kRequired, json_field(manifest.schema)},
          Field{"index_mode", Presence::kRequired, json_field(manifest.index_mode)},
          Field{"vector_dim", Presence::kOptional, into(manifest.vector_dim, base::json::optional_of(base::json::read_u32))},
          Field{"sparse_enabled", Presence::kRequired,
                into(manifest.sparse_enabled, base::json::read_bool)},
          Field{"graph_enabled", Presence::kRequired,
                into(manifest.graph_enabled, base::json::read_bool)},
          Field{"compression", Presence::kRequired, json_field(manifest.compression)},
          Field{"segments", Presence::kRequired, into(manifest.segments, base::json::vector_of(base::json::read_u32))},
      });
}

}  // namespace nyvalo::core

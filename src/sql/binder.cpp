/*
 * Turns CREATE TABLE and CREATE INDEX statements into changes to a core::Catalog, and saves that
 * catalog through catalog_store. Binder::open loads the stored catalog once. bind then registers a
 * new manifest for each CREATE TABLE, built by table_manifest_of, or adjusts an existing manifest
 * for each CREATE INDEX. save_catalog writes the result back, except after a failed load, whose
 * kept error blocks every save.
 */
#include "sql/binder.h"

#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "sql/catalog_store.h"

namespace nyvalo::sql {

namespace {

// Expects text already upper-cased, since the caller passes it through to_upper_ascii; so "hybrid"
// and "Hybrid" both map to Hybrid. Any other word fails, including words CREATE INDEX accepts,
// such as ANN.
Result<core::IndexMode> index_mode_of_using(std::string_view upper) {
  if (upper == "TEXT") return core::IndexMode::Text;
  if (upper == "HYBRID") return core::IndexMode::Hybrid;
  if (upper == "VECTOR") return core::IndexMode::Vector;
  return Err("unsupported CREATE TABLE USING " + std::string(upper));
}

Status apply_create_index(core::Catalog& catalog, const Stmt::CreateIndex& create) {
  core::TableManifest* entry = catalog.get_mut(create.table);
  // An index on a table the catalog does not hold leaves the catalog unchanged and still succeeds.
  if (entry == nullptr) return {};
  const std::string method = base::utf8::to_upper_ascii(create.using_word);
  // Each USING word maps to a mode plus flags. A flag set by an earlier statement stays set,
  // because no branch clears one.
  if (method == "ANN" || method == "IVF" || method == "HNSW" || method == "DENSE" ||
      method == "VECTOR") {
    entry->index_mode = core::IndexMode::Vector;
  } else if (method == "BM25" || method == "TEXT" || method == "SPARSE" || method == "SPLADE" ||
             method == "SEISMIC") {
    entry->index_mode = core::IndexMode::Text;
    entry->sparse_enabled = true;
  } else if (method == "HYBRID") {
    entry->index_mode = core::IndexMode::Hybrid;
    entry->sparse_enabled = true;
  } else if (method == "DISKANN") {
    entry->index_mode = core::IndexMode::Vector;
    entry->graph_enabled = true;
  } else {
    return Err("unsupported CREATE INDEX USING " + method);
  }
  return {};
}

}  // namespace

Result<core::TableManifest> table_manifest_of(const Stmt::CreateTable& create) {
  NYVALO_ASSIGN_OR_RETURN(const core::IndexMode mode,
                          index_mode_of_using(base::utf8::to_upper_ascii(create.using_word)));
  core::TableManifest manifest;
  // A namespaced table gets a qualified name: namespace "ns" and name "docs" give "ns.docs".
  manifest.name = create.namespace_name ? *create.namespace_name + "." + create.name : create.name;
  manifest.index_mode = mode;
  manifest.sparse_enabled = true;
  manifest.schema.columns.reserve(create.columns.size());
  for (const auto& [column, type_text] : create.columns) {
    const core::ColumnType type = core::parse_base_type(type_text);
    manifest.schema.columns.push_back(core::ColumnDef{column, core::column_kind_of(type), type});
    // Any column whose type text contains GRAPH, in any letter case, turns on graph_enabled for
    // the whole table.
    if (base::utf8::to_upper_ascii(type_text).find("GRAPH") != std::string::npos) {
      manifest.graph_enabled = true;
    }
  }
  return manifest;
}

Binder Binder::open(const std::filesystem::path& dir) {
  Binder binder;
  Result<core::Catalog> loaded = catalog_store::load_catalog(dir);
  if (loaded) {
    for (const core::TableManifest& entry : loaded->iter_tables()) binder.catalog_.register_table(entry);
  } else {
    // Named after the file, so every statement the error refuses says which file is at fault.
    binder.load_error_ = "catalog.json: " + std::move(loaded.error().message);
  }
  return binder;
}

Status Binder::bind(const Stmt& statement) {
  if (const auto* create = std::get_if<Stmt::CreateTable>(&statement.node)) {
    NYVALO_ASSIGN_OR_RETURN(core::TableManifest manifest, table_manifest_of(*create));
    // A table of the same name is left to register_table; bind itself does no duplicate check.
    catalog_.register_table(std::move(manifest));
    return {};
  }
  if (const auto* create = std::get_if<Stmt::CreateIndex>(&statement.node)) {
    return apply_create_index(catalog_, *create);
  }
  return {};
}

Status Binder::bind(std::span<const Stmt> statements) {
  for (const Stmt& statement : statements) NYVALO_TRY(bind(statement));
  return {};
}

Status Binder::save_catalog(const std::filesystem::path& dir) const {
  if (load_error_) return Err(*load_error_);
  return catalog_store::save_catalog(dir, catalog_);
}

}  // namespace nyvalo::sql

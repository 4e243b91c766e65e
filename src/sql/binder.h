// The binder: applies the definitions among parsed statements (CREATE TABLE, CREATE INDEX) to
// the SQL-level table registry of one open database, and keeps that registry's catalog.json.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "core/catalog.h"
#include "sql/ast.h"

namespace nyvalo::sql {

// Owns the catalog of one open database. When the catalog was filled from a catalog.json that
// could not be read, the binder keeps that load's error: saving then fails with it, so an
// unreadable file is never replaced by one holding only the entries added since.
class Binder {
 public:
  Binder() = default;

  // A binder holding the catalog of `dir`/catalog.json. Never fails: a load failure leaves the
  // catalog empty and is kept (load_error, "catalog.json: " and the reason).
  static Binder open(const std::filesystem::path& dir);

  // Applies the statements in order; the first failure stops and is returned, the effects of
  // the statements before it stay. Only CreateTable and CreateIndex change the catalog.
  Status bind(std::span<const Stmt> statements);
  Status bind(const Stmt& statement);

  // Writes the catalog to `dir`/catalog.json; fails with the kept load error when there is one.
  Status save_catalog(const std::filesystem::path& dir) const;

  const core::Catalog& catalog() const { return catalog_; }
  core::Catalog& catalog() { return catalog_; }
  const std::optional<std::string>& load_error() const { return load_error_; }

 private:
  core::Catalog catalog_;
  std::optional<std::string> load_error_;
};

// The catalog entry CREATE TABLE registers; fails with "unsupported CREATE TABLE USING {}".
Result<core::TableManifest> table_manifest_of(const Stmt::CreateTable& create);

}  // namespace nyvalo::sql

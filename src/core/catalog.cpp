/*
 * Keeps the name-to-manifest map behind Catalog. Registration replaces an existing entry in place,
 * and both lookups return a pointer into the map or null.
 */
#include "core/catalog.h"

#include <utility>

namespace nyvalo::core {

void Catalog::register_table(TableManifest manifest) {
  // emplace would leave an existing entry untouched, so a match is overwritten here, and the
  // stored key already equals the name.
  if (auto it = tables_.find(std::string_view(manifest.name)); it != tables_.end()) {
    it->second = std::move(manifest);
    return;
  }
  // Copying the name first keeps the key independent of the manifest that is moved into the map on
  // the next line.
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

}  // namespace nyvalo::core

/*
 * Keeps one TableState per table name in a map: find returns null for a table with no record, at
 * creates a default record on demand, drop erases it, and a reload wipes every record except its
 * bulk-ingest mode.
 */
#include "engine/table_state.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nyvalo::engine {

const TableState* TableStates::find(std::string_view table) const {
  const auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

TableState* TableStates::find(std::string_view table) {
  const auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

TableState& TableStates::at(std::string_view table) {
  // Looks up first, so a std::string key is built only when a record must be inserted.
  if (auto it = tables_.find(table); it != tables_.end()) return it->second;
  return tables_.emplace(std::string(table), TableState{}).first->second;
}

void TableStates::drop(std::string_view table) {
  if (auto it = tables_.find(table); it != tables_.end()) tables_.erase(it);
}

void TableStates::reset_for_reload() {
  for (auto it = tables_.begin(); it != tables_.end();) {
    if (it->second.bulk) {
      // The bulk mode is moved out before the record is reset to defaults, then put back.
      std::optional<BulkIngestState> bulk = std::move(it->second.bulk);
      it->second = TableState{};
      it->second.bulk = std::move(bulk);
      ++it;
    } else {
      // A record without a bulk mode holds nothing to keep, and a missing record reads as the
      // default state.
      it = tables_.erase(it);
    }
  }
}

std::vector<std::string> TableStates::tables_with_pending_files() const {
  std::vector<std::string> tables;
  for (const auto& [table, state] : tables_) {
    if (state.files_pending) tables.push_back(table);
  }
  // Sorted so callers get name order whatever order the map iterates in.
  std::sort(tables.begin(), tables.end());
  return tables;
}

void TableStates::clear_pending_files() {
  for (auto& [table, state] : tables_) state.files_pending = false;
}

}  // namespace nyvalo::engine

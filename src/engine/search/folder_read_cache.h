// What searches derived from a table's files (its manifest, which index files it has), kept so
// that the next search of the table reuses it instead of reading the files again. An entry holds
// the process's file-change count (base::file_changes) read before the files were; it is reused
// only while that count is unchanged, that is while no file was written or removed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index_build/paths.h"

namespace nyvalo::engine {

// Entries by (database folder, table); shared by every search of the process, so guarded by a
// mutex. It holds a few tables' entries at most: a full cache starts over.
template <class T>
class FolderReadCache {
 public:
  // The value stored for (root, table) at count `changes`, if any.
  std::optional<T> find(const persist::Path& root, std::string_view table, uint64_t changes) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.changes == changes && e.table == table && e.root == root.native()) return e.value;
    }
    return std::nullopt;
  }

  // Stores `value`, read at count `changes`, in place of the table's earlier entry.
  void store(const persist::Path& root, std::string_view table, uint64_t changes, T value) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.table == table && e.root == root.native()) {
        e.changes = changes;
        e.value = std::move(value);
        return;
      }
    }
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.push_back(Entry{root.native(), std::string(table), changes, std::move(value)});
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  struct Entry {
    std::string root;
    std::string table;
    uint64_t changes;
    T value;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace nyvalo::engine

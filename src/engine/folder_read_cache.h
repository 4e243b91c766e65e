// What searches derived from a table's files (its manifest, which index files it has, its build
// status), kept on the engine handle (DagRunner::search_reads) so that the next search of the table reuses it instead
// of reading the files again; dropped with the table, and with the engine when the database
// closes. An entry holds the process's file-change count (base::file_changes) read before the
// files were; it is reused only while that count is unchanged, that is while no file was written
// or removed since, and only while the engine holds the folder's lock (read_through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/folder_lock.h"
#include "base/result.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/paths.h"
#include "engine/table_disk_view.h"
#include "storage/manifest.h"

namespace nyvalo::engine {

// Entries by (database folder, table); shared by the searches of one engine, which may run on
// several threads, so guarded by a mutex. It holds a few tables' entries at most: a full cache
// starts over.
template <class T>
class FolderReadCache {
 public:
  // The value of (root, table) as read at count `changes`: the stored one, else what `read()`
  // answers, stored in place of the table's earlier entry unless it is a failure (a Result that
  // holds one is read again next time: the failure may pass). Values are stored and reused only
  // under the folder's lock (`folder_lock` held): no other process can change the files then, and
  // each change this one makes moves the count. Without the lock every call reads.
  template <class Read>
  T read_through(const std::optional<base::FolderLock>& folder_lock, const persist::Path& root, std::string_view table,
                 uint64_t changes, Read&& read) {
    return *read_shared(folder_lock, root, table, changes, std::forward<Read>(read));
  }

  // The same, shared with the cache: a reused value is not copied (searches read it on every call).
  template <class Read>
  std::shared_ptr<const T> read_shared(const std::optional<base::FolderLock>& folder_lock, const persist::Path& root,
                                       std::string_view table, uint64_t changes, Read&& read) {
    const bool reuse = folder_lock.has_value();
    if (reuse) {
      if (std::shared_ptr<const T> cached = find(root, table, changes)) return cached;
    }
    auto value = std::make_shared<const T>(std::forward<Read>(read)());
    if (reuse && kept(*value)) store(root, table, changes, value);
    return value;
  }

  // Forgets the table's entry (a dropped table).
  void drop(std::string_view table) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.table == table; });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static bool kept(const T& value) {
    if constexpr (requires { value.error(); }) {
      return value.has_value();
    } else {
      return true;
    }
  }

  // The value stored for (root, table) at count `changes`, if any.
  std::shared_ptr<const T> find(const persist::Path& root, std::string_view table, uint64_t changes) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.changes == changes && e.table == table && e.root == root.native()) return e.value;
    }
    return nullptr;
  }

  // Stores `value`, read at count `changes`, in place of the table's earlier entry.
  void store(const persist::Path& root, std::string_view table, uint64_t changes, std::shared_ptr<const T> value) {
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

  static constexpr size_t kMaxEntries = 64;
  struct Entry {
    std::string root;
    std::string table;
    uint64_t changes;
    std::shared_ptr<const T> value;  // never null
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The reads a search keeps per table of one engine: the manifest (open_search_table), the
// index files its segments have (read_table_disk_view) and indexes/build_status.json
// (DagRunner::check_table_queryable).
struct SearchReadCaches {
  FolderReadCache<MaybeResult<storage::TableManifestFile>> manifests;
  FolderReadCache<TableDiskView> disk_views;
  FolderReadCache<MaybeResult<index_build_status::IndexBuildStatus>> build_statuses;

  void drop(std::string_view table) {
    manifests.drop(table);
    disk_views.drop(table);
    build_statuses.drop(table);
  }
  void clear() {
    manifests.clear();
    disk_views.clear();
    build_statuses.clear();
  }
};

}  // namespace nyvalo::engine

// The manifest settings read on every search and write (index mode, query mode, segment workers),
// kept by manifest path with the identity of the file they were parsed from: an entry is used only
// while the file at its path is still that file. One per engine (StorageCaches), so an entry goes
// with its database and its table (invalidate_under for a dropped table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mapped_file.h"
#include "storage/manifest.h"

namespace nyvalo::storage::cache {

// The settings of one manifest file as it was parsed.
struct ManifestSettings {
  base::FileIdentity identity;
  manifest::IndexMode index_mode = manifest::IndexMode::merged;
  QueryMode query_mode = QueryMode::segment_fanout;
  std::optional<uint32_t> segment_workers;
};

// Settings by manifest path; shared by the engine's threads, so guarded by a mutex.
class ManifestSettingsCache {
 public:
  // The settings stored for `path` when they were parsed from the file of `identity`.
  std::optional<ManifestSettings> find(const std::filesystem::path& path, const base::FileIdentity& identity) const;
  void store(const std::filesystem::path& path, const ManifestSettings& settings);
  // Drops every entry inside `folder` (a dropped table).
  void invalidate_under(const std::filesystem::path& folder);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ManifestSettings> entries_;
};

}  // namespace nyvalo::storage::cache

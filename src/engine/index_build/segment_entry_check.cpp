#include "engine/index_build/segment_entry_check.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/mapped_file.h"
#include "base/text_format.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

namespace {

// The segment entries of one manifest version, by segment name.
using Entries = std::unordered_map<std::string, storage::SegmentMeta>;

// The entries of the manifests read last, each kept with the identity of the file it was read
// from: a table of many segments checks each segment's files against one reading of its manifest,
// not one per file. A manifest is replaced by a rename, so a new version has a new identity.
class ManifestEntries {
 public:
  std::shared_ptr<const Entries> of(const Path& manifest_path) {
    const std::optional<base::FileIdentity> identity = base::file_identity(manifest_path);
    if (!identity) return nullptr;
    {
      std::lock_guard guard(lock_);
      const auto it = read_.find(manifest_path.native());
      if (it != read_.end() && it->second.identity == *identity) return it->second.entries;
    }
    Result<storage::TableManifestFile> manifest = storage::TableManifestFile::load(manifest_path);
    if (!manifest) return nullptr;
    auto entries = std::make_shared<Entries>();
    for (storage::SegmentMeta& meta : manifest->segment_meta) entries->insert_or_assign(meta.file, std::move(meta));
    std::lock_guard guard(lock_);
    if (read_.size() >= kKept) read_.clear();
    read_.insert_or_assign(manifest_path.native(), Read{*identity, entries});
    return entries;
  }

 private:
  static constexpr size_t kKept = 64;
  struct Read {
    base::FileIdentity identity;
    std::shared_ptr<const Entries> entries;
  };
  std::mutex lock_;
  std::map<std::string, Read, std::less<>> read_;
};

ManifestEntries& manifest_entries() {
  static ManifestEntries entries;
  return entries;
}

// The segment's entry in the manifest's latest reading; none when either is missing.
std::shared_ptr<const storage::SegmentMeta> entry_of(const SegmentFileOwner& owner) {
  const Path manifest_path = storage::TableManifestFile::path_for_table(owner.root, owner.table);
  const std::shared_ptr<const Entries> entries = manifest_entries().of(manifest_path);
  if (!entries) return nullptr;
  const auto found = entries->find(owner.segment);
  if (found == entries->end()) return nullptr;
  return std::shared_ptr<const storage::SegmentMeta>(entries, &found->second);
}

}  // namespace

Status check_against_segment_entry(const SegmentFileOwner& owner, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids) {
  const std::shared_ptr<const storage::SegmentMeta> entry = entry_of(owner);
  if (!entry) return {};
  const storage::SegmentMeta& meta = *entry;
  if (meta.row_count == 0 && meta.min_id == 0 && meta.max_id == 0) return {};
  if (meta.row_count != 0 && meta.row_count != rows) {
    return Err(base::format_text("it holds {} rows where manifest.json records {} for {}", rows, meta.row_count,
                                 owner.segment));
  }
  if (ids && (ids->first < meta.min_id || ids->second > meta.max_id)) {
    return Err(base::format_text("it holds ids {}..{} outside the range {}..{} manifest.json records for {}",
                                 ids->first, ids->second, meta.min_id, meta.max_id, owner.segment));
  }
  return {};
}

Status check_layout_against_segment_entry(const SegmentFileOwner& owner, bool checked) {
  if (checked) return {};
  const std::shared_ptr<const storage::SegmentMeta> entry = entry_of(owner);
  if (!entry || !entry->derived_layout) return {};
  return Err(base::format_text("it claims an unchecked older layout where manifest.json records the checked one for {}",
                               owner.segment));
}

}  // namespace nyvalo::engine::persist

// Read-only memory maps of whole files, and the identity of a file on disk that tells a cached
// map or decoded copy from the file now at its path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"

namespace nyvalo::base {

// Which file a path named when it was read: device, inode, size and modification time in
// nanoseconds. A file replaced by rename, rewritten, or deleted and created again has another.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now (stat, links followed); none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
std::optional<FileIdentity> file_identity(const char* path);
// The identity of the file an open descriptor reads.
std::optional<FileIdentity> descriptor_identity(int fd);

// A reference-counted, read-only map of a whole file. Copies share one map, which stays readable
// while any copy lives, also after the file is deleted or replaced on disk. A file of at most
// kCopiedBytes is read into a private copy instead (its last page would show a cut made in place
// as zeros without a fault). An empty file gives an
// empty map without calling mmap. A default-constructed value is an empty map of no file.
// The engine's writers replace mapped files by rename. A file cut short in place by another
// process does not end the process: its missing pages read as zeros and the map counts as cut
// (base/map_guard.h), so its holders refuse it.
class MappedFile {
 public:
  static constexpr size_t kCopiedBytes = size_t{64} << 10;

  MappedFile() = default;

  // Opens the file read-only, reads its identity from the descriptor and maps it whole. Failures
  // carry the operating system's text.
  static Result<MappedFile> open(const std::filesystem::path& path);

  std::span<const uint8_t> bytes() const { return map_ ? map_->bytes() : std::span<const uint8_t>(); }
  const uint8_t* data() const { return bytes().data(); }
  size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }

  // The identity of the file the map was made from (all zero for a default value).
  const FileIdentity& identity() const;
  // The path the map was opened at (empty for a default value).
  const std::filesystem::path& path() const;
  // Whether a read past the file's end faulted: the file was cut short in place after the map was
  // made, and the bytes past its new end read as zeros.
  bool cut() const { return map_ && map_->cut.load(std::memory_order_acquire); }

  // Whether `path` still names the file the map was made from. With `held` (the caller's
  // process holds the folder's lock, so only it changes the folder's files and each change moves
  // base::file_changes) the answer is remembered: while the count is unchanged since the file was
  // last confirmed, no stat is made. The holder of a map thus keeps reading the file it opened
  // when the file is removed or replaced by another process. A cut map is never at its path.
  bool still_at(const char* path, bool held) const;

  // One check of the mapped bytes remembered with the map (its copies share it), so a holder
  // that checks the file once (an owner checksum summed over every byte) does not sum it again on
  // every read: none until remember_check is called.
  std::optional<bool> remembered_check() const;
  void remember_check(bool passed) const;

  // Tells the kernel the whole range will be needed soon; the result is ignored. Nothing for an
  // empty map.
  void advise_will_need() const;

 private:
  // One mapping, unmapped when the last holder drops it.
  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
    FileIdentity identity;
    std::filesystem::path path;
    std::atomic<bool> cut{false};
    int guard = -1;  // its slot in base/map_guard.h
    // The file-change count at which `identity` was last found at the path (kNever: not yet).
    mutable std::atomic<uint64_t> confirmed_at{kNever};
    static constexpr uint64_t kNever = ~uint64_t{0};
    // remembered_check: -1 none yet, 0 failed, 1 passed.
    mutable std::atomic<int> check{-1};

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(address), length}; }
  };

  std::shared_ptr<const Mapping> map_;
};

}  // namespace nyvalo::base

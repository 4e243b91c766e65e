// The one-writer rule of a database folder: exclusive advisory locks (flock) on a lock file inside
// the folder and on the folder itself, each held through an open descriptor of its own for as
// long as the database is open and released when those descriptors close (the owner is dropped,
// or its process dies). The lock file alone would not do: removed while held, its name could be
// created and locked again by a second process. The folder cannot be replaced under its open
// files that way, so its lock keeps a second writer out whatever happens to the lock file; the
// lock file stays (its name, and the exclusion from releases that lock only the file).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"

namespace nyvalo::base {

// Holds the lock of one folder; owned by the open database. Moving keeps the lock.
struct FolderLock {
  UniqueFd fd;      // the lock file
  UniqueFd folder;  // the folder itself (none where its file system cannot lock a folder)
  std::filesystem::path file;

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
};

// Locks `dir` through `dir`/`file_name`, creating the file when missing, and then `dir` itself.
// Once the file's lock is held, the file at the path must still be the one locked (same device
// and inode): one removed or replaced in between is opened and locked again. Each lock is taken
// on a descriptor of its own, so a second lock of one folder fails within one process as it does
// across processes, also when the lock file was removed while the first holder lived: "database {dir} is already open (its lock file {file} is held by another
// Database object or process)". When the lock file neither exists nor can be created because the
// folder cannot be written (a read-only mount, no permission, a full disk), the answer is none:
// the folder is opened without a lock, and every write then fails with the system's own error.
// A file system that offers no advisory locks also answers none, with a "nyvalo: " line on
// standard error. Any other failure carries the system's text with the lock file named.
MaybeResult<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view file_name);

}  // namespace nyvalo::base

// The one-writer rule of a database folder: an exclusive advisory lock (flock) on a lock file
// inside the folder, held through one open descriptor for as long as the database is open and
// released when that descriptor closes (the owner is dropped, or its process dies).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"

namespace nyvalo::base {

// Holds the lock of one folder; owned by the open database. Moving keeps the lock.
struct FolderLock {
  UniqueFd fd;
  std::filesystem::path file;

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
};

// Locks `dir` through `dir`/`file_name`, creating the file when missing. The lock is taken on a
// descriptor of its own, so a second lock of one folder fails within one process as it does
// across processes: "database {dir} is already open (its lock file {file} is held by another
// Database object or process)". When the lock file neither exists nor can be created because the
// folder cannot be written (a read-only mount, no permission, a full disk), the answer is none:
// the folder is opened without a lock, and every write then fails with the system's own error.
// A file system that offers no advisory locks also answers none, with a "nyvalo: " line on
// standard error. Any other failure carries the system's text with the lock file named.
MaybeResult<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view file_name);

}  // namespace nyvalo::base

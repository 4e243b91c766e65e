#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/os_error.h"
#include "base/text_format.h"

namespace nyvalo::base {

namespace {

// Failures that mean the folder cannot be written at all, so no writer can exist through it.
bool cannot_write_folder(int error) {
  return error == EROFS || error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT;
}

// File systems that offer no advisory locks.
bool no_advisory_locks(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

std::string already_open(const std::filesystem::path& dir, const std::filesystem::path& file) {
  return format_text("database {} is already open (its lock file {} is held by another Database object or process)",
                     dir.string(), file.string());
}

// Whether the descriptor still is the file at `path` (not removed or replaced since it was opened).
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// How often a lock file removed or replaced between its open and its lock is opened again.
constexpr int kLockFileAttempts = 8;

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : file(std::move(other.file)) {
  fd.fd = std::exchange(other.fd.fd, -1);
  folder.fd = std::exchange(other.folder.fd, -1);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd.fd >= 0) ::close(fd.fd);  // releases the locks this object held
    if (folder.fd >= 0) ::close(folder.fd);
    fd.fd = std::exchange(other.fd.fd, -1);
    folder.fd = std::exchange(other.folder.fd, -1);
    file = std::move(other.file);
  }
  return *this;
}

namespace {

// One attempt at the lock file: none (with `lock.fd` closed) when the folder opens unlocked,
// the error when it is held or fails, else the lock held on `lock.fd`.
MaybeResult<bool> lock_file_once(const std::filesystem::path& dir, FolderLock& lock) {
  lock.fd.fd = ::open(lock.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock.fd.fd < 0 && cannot_write_folder(errno)) {
    // An existing lock file on a folder this process cannot write still locks (flock needs no
    // write access); without one the folder is opened unlocked.
    lock.fd.fd = ::open(lock.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd.fd < 0 && (errno == ENOENT || cannot_write_folder(errno))) return std::optional<bool>();
  }
  if (lock.fd.fd < 0) return Err(format_text("{}: {}", lock.file.string(), os_error_text(errno)));
  while (::flock(lock.fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (no_advisory_locks(errno)) {
      // A file system without advisory locks: the folder opens unlocked, with a line saying so.
      write_diagnostic_line(base::format_text("nyvalo: {}: cannot lock ({}); opened without the one-writer lock",
                                              lock.file.string(), os_error_text(errno)));
      ::close(std::exchange(lock.fd.fd, -1));
      return std::optional<bool>();
    }
    if (errno == EWOULDBLOCK) return Err(already_open(dir, lock.file));
    return Err(format_text("{}: {}", lock.file.string(), os_error_text(errno)));
  }
  return std::optional<bool>(true);
}

}  // namespace

MaybeResult<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view file_name) {
  FolderLock lock;
  lock.file = dir / std::string(file_name);
  for (int attempt = 1;; ++attempt) {
    NYVALO_ASSIGN_OR_RETURN(const std::optional<bool> held, lock_file_once(dir, lock));
    if (!held) return std::optional<FolderLock>();
    // The file locked must be the one its name gives now: one removed (or replaced) between the
    // open and the lock would let the next opener create and lock another file of that name.
    if (still_at_path(lock.fd.fd, lock.file)) break;
    ::close(std::exchange(lock.fd.fd, -1));
    if (attempt == kLockFileAttempts) {
      return Err(format_text("{}: removed or replaced while being locked; try again", lock.file.string()));
    }
  }
  // Then the folder itself, which a removed lock file cannot free: a second process that
  // created and locked a new lock file is refused here.
  lock.folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder.fd < 0) return Err(format_text("{}: {}", dir.string(), os_error_text(errno)));
  while (::flock(lock.folder.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Err(already_open(dir, lock.file));
    // A file system that cannot lock a folder keeps the lock file's lock alone.
    ::close(std::exchange(lock.folder.fd, -1));
    break;
  }
  // Before the lock was held, other processes may have changed the folder's files: what this
  // process derived from them earlier is not reused (see file_changes).
  note_file_change();
  return std::optional<FolderLock>(std::move(lock));
}

}  // namespace nyvalo::base

#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "base/text_format.h"

namespace nyvalo::base {

namespace {

// Failures that mean the folder cannot be written at all, so no writer can exist through it.
bool cannot_write_folder(int error) {
  return error == EROFS || error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT;
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : file(std::move(other.file)) {
  fd.fd = std::exchange(other.fd.fd, -1);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd.fd >= 0) ::close(fd.fd);  // releases the lock this object held
    fd.fd = std::exchange(other.fd.fd, -1);
    file = std::move(other.file);
  }
  return *this;
}

MaybeResult<FolderLock> lock_folder(const std::filesystem::path& dir, std::string_view file_name) {
  FolderLock lock;
  lock.file = dir / std::string(file_name);
  lock.fd.fd = ::open(lock.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock.fd.fd < 0 && cannot_write_folder(errno)) {
    // An existing lock file on a folder this process cannot write still locks (flock needs no
    // write access); without one the folder is opened unlocked.
    lock.fd.fd = ::open(lock.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd.fd < 0 && (errno == ENOENT || cannot_write_folder(errno))) return std::optional<FolderLock>();
  }
  if (lock.fd.fd < 0) return Err(format_text("{}: {}", lock.file.string(), os_error_text(errno)));
  while (::flock(lock.fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) {
      // A file system without advisory locks: the folder opens unlocked, with a line saying so.
      write_diagnostic_line(base::format_text("nyvalo: {}: cannot lock ({}); opened without the one-writer lock",
                                              lock.file.string(), os_error_text(errno)));
      return std::optional<FolderLock>();
    }
    if (errno == EWOULDBLOCK) {
      return Err(format_text(
          "database {} is already open (its lock file {} is held by another Database object or process)",
          dir.string(), lock.file.string()));
    }
    return Err(format_text("{}: {}", lock.file.string(), os_error_text(errno)));
  }
  // Before the lock was held, other processes may have changed the folder's files: what this
  // process derived from them earlier is not reused (see file_changes).
  note_file_change();
  return std::optional<FolderLock>(std::move(lock));
}

}  // namespace nyvalo::base

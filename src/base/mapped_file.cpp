/*
 * Maps files whole and tells whether a path still names the mapped file. open stats the
 * descriptor, then either copies a small file into private anonymous memory or maps a larger one
 * shared and guarded. The shared Mapping owns the pages until its last holder drops it. still_at
 * stats the path again unless, under the folder lock, the file-change count still equals the one
 * last confirmed.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/file_io.h"
#include "base/map_guard.h"
#include "base/os_error.h"

namespace nyvalo::base {

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  // Whole seconds are scaled to nanoseconds and the fraction is added: 2 s and 5 ns give
  // 2000000005.
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) { return file_identity(path.c_str()); }

std::optional<FileIdentity> file_identity(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> descriptor_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

// Unguards before unmapping. A guard of -1 and the null address of an empty file make both steps
// do nothing.
MappedFile::Mapping::~Mapping() {
  unguard_mapping(guard);
  if (address != nullptr) ::munmap(address, length);
}

std::optional<bool> MappedFile::remembered_check() const {
  if (!map_) return std::nullopt;
  const int check = map_->check.load(std::memory_order_acquire);
  if (check < 0) return std::nullopt;
  return check == 1;
}

void MappedFile::remember_check(bool passed) const {
  if (map_) map_->check.store(passed ? 1 : 0, std::memory_order_release);
}

bool MappedFile::still_at(const char* path, bool held) const {
  if (!map_ || cut()) return false;
  const uint64_t changes = file_changes();
  // Under the lock, an unchanged count means no file of the folder changed since the last
  // confirmation, so no stat is made.
  if (held && map_->confirmed_at.load(std::memory_order_acquire) == changes) return true;
  const std::optional<FileIdentity> current = file_identity(path);
  if (!current || *current != map_->identity) return false;
  map_->confirmed_at.store(changes, std::memory_order_release);
  return true;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // The count is read before the open, so a change that lands while opening moves it past
  // confirmed_at and forces a stat on the next held check.
  const uint64_t changes = file_changes();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  UniqueFd closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
  auto mapping = std::make_shared<Mapping>();
  mapping->identity = identity_of(st);
  mapping->path = path;
  mapping->confirmed_at.store(changes, std::memory_order_relaxed);
  // A negative size, or one past what size_t holds, is answered as EFBIG.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    return Err(os_error_text(EFBIG));
  }
  const size_t length = static_cast<size_t>(st.st_size);
  if (length > 0 && length <= kCopiedBytes) {
    // A private copy: a change made to the file in place later never reaches it.
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return Err(os_error_text(errno));
    // Set before the read so that, if the read fails, the Mapping's destructor still unmaps the
    // memory.
    mapping->address = address;
    mapping->length = length;
    NYVALO_TRY(read_exact_at(fd, {static_cast<uint8_t*>(address), length}, 0));
    ::mprotect(address, length, PROT_READ);
  } else if (length > 0) {
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return Err(os_error_text(errno));
    mapping->address = address;
    mapping->length = length;
    // Only shared maps are guarded. A -1 from a full registry leaves this one unguarded.
    mapping->guard = guard_mapping(address, length, mapping->path.c_str(), &mapping->cut);
  }
  MappedFile file;
  file.map_ = std::move(mapping);
  return file;
}

const std::filesystem::path& MappedFile::path() const {
  static const std::filesystem::path kNone;
  return map_ ? map_->path : kNone;
}

const FileIdentity& MappedFile::identity() const {
  static const FileIdentity kNone;
  return map_ ? map_->identity : kNone;
}

void MappedFile::advise_will_need() const {
  if (map_ && map_->address != nullptr) (void)::madvise(map_->address, map_->length, MADV_WILLNEED);
}

}  // namespace nyvalo::base

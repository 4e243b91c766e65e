/*
 * Implements the file helpers with POSIX calls and reports failures as os_error_text of the saved
 * errno. Every replace goes through write_streamed_via_temp: it picks a unique temporary name,
 * lets write_whole open, fill, optionally fsync and close that file, and renames it over the
 * target. It then calls note_file_change and, in durable mode, fsyncs the folder. Reads use pread
 * through read_exact_at, and the process-wide changed_files counter only grows.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "base/os_error.h"

namespace nyvalo::base {

namespace {

// Writes the file through `fill`, then fsyncs it in durable mode, then closes it.
Status write_whole(const std::filesystem::path& path, const std::function<Status(int fd)>& fill,
                   Durability durability) {
  // O_TRUNC empties any file already at the temporary name; the mode 0666 is reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error_text(errno));
  if (Status filled = fill(fd); !filled) {
    ::close(fd);
    return filled;
  }
  if (durability == Durability::kDurable && ::fsync(fd) != 0) {
    // errno is saved first because close could overwrite it.
    const int code = errno;
    ::close(fd);
    return Err(os_error_text(code));
  }
  // A failing close is reported as well, since it can carry a write error that was not seen
  // before.
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return {};
}

Status fsync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  // The descriptor is closed on every return, including when fsync fails.
  UniqueFd closer{fd};
  if (::fsync(fd) != 0) return Err(os_error_text(errno));
  return {};
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

std::filesystem::path temporary_path(const std::filesystem::path& path, std::string_view temp_extension) {
  // The counter is shared by the whole process; relaxed order is enough because only distinct
  // values are needed.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path temp = path;
  // For example, index.nbm3 with nbm3.tmp becomes index.nbm3.tmp; the trailing .tmp is then cut
  // off and added back after the pid and count, giving index.nbm3.4242-7.tmp.
  temp.replace_extension(std::filesystem::path(std::string(temp_extension)));
  std::string name = temp.filename().string();
  constexpr std::string_view kTmp = ".tmp";
  if (name.ends_with(kTmp)) name.resize(name.size() - kTmp.size());
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  name += kTmp;
  temp.replace_filename(name);
  return temp;
}

Status create_parent_directories(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as index.nbm3 has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err(os_error_text(ec.value()));
  return {};
}

// A large file goes to the kernel in pieces of at most this size. A write of 2 MiB or more lets
// the page cache take whole 2 MiB folios, and on a virtual machine whose memory was freed before
// those can be slow to back: such writes were measured 20-50x slower at times than the same
// bytes written 1 MiB at a time, which never stalled. The bytes written are the same.
constexpr size_t kWritePiece = size_t{1} << 20;

Status write_all(int fd, std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // Each call asks for at most 1 MiB: 2.5 MiB goes as 1, 1 and 0.5 MiB when the kernel takes
    // whole pieces, and a short write advances only by what was taken.
    const size_t piece = std::min(bytes.size() - written, kWritePiece);
    const ssize_t n = ::write(fd, bytes.data() + written, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

Status write_streamed_via_temp(const std::filesystem::path& path, std::string_view temp_extension,
                               const std::function<Status(int fd)>& fill, ParentDirs parents,
                               Durability durability) {
  if (parents == ParentDirs::kCreate) NYVALO_TRY(create_parent_directories(path));
  const std::filesystem::path temp = temporary_path(path, temp_extension);
  // The temporary name is this write's own, so nothing would ever replace a file left by a
  // failed step: it is removed.
  if (Status written = write_whole(temp, fill, durability); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // rename replaces the target in one step, so readers see either the old file or the new one,
  // never a partial one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return Err(os_error_text(code));
  }
  // The change is counted only after the rename, so the count grows once the new file is in place.
  note_file_change();
  if (durability == Durability::kDurable) {
    std::filesystem::path dir = path.parent_path();
    // A relative path with no folder part lives in the current directory.
    if (dir.empty()) dir = ".";
    NYVALO_TRY(fsync_directory(dir));
  }
  return {};
}

Status write_file_via_temp(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string_view temp_extension, ParentDirs parents, Durability durability) {
  return write_streamed_via_temp(
      path, temp_extension, [bytes](int fd) { return write_all(fd, bytes); }, parents, durability);
}

Status write_text_via_temp(const std::filesystem::path& path, std::string_view text,
                           std::string_view temp_extension, ParentDirs parents, Durability durability) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return write_file_via_temp(path, std::span<const uint8_t>(data, text.size()), temp_extension, parents,
                             durability);
}

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  UniqueFd closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
  // The buffer is sized from fstat, so a file that grows afterwards is read only up to that size.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  NYVALO_TRY(read_exact_at(fd, bytes, 0));  // EIO when the file shrank under us
  return bytes;
}

Status read_exact_at(int fd, std::span<uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // pread leaves the descriptor's position unchanged and asks only for what is still missing, at
    // offset plus done.
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ended early, which is reported as EIO.
    if (got <= 0) return Err(os_error_text(got == 0 ? EIO : errno));
    done += static_cast<size_t>(got);
  }
  return {};
}

MaybeResult<std::string> read_text_if_exists(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a confirmed absence gives nullopt; if path_exists itself fails, the read's error is
    // passed on.
    const auto exists = path_exists(path);
    if (exists && !*exists) return std::optional<std::string>();
    return Err(std::move(bytes).error());
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

Status fsync_file(const std::filesystem::path& path) { return fsync_path(path, O_RDONLY); }

Status fsync_directory(const std::filesystem::path& dir) { return fsync_path(dir, O_RDONLY | O_DIRECTORY); }

bool is_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Err(os_error_text(errno));
}

namespace {

std::atomic<uint64_t> changed_files{0};

}  // namespace

Failure about_file(const std::filesystem::path& path, Failure failure) {
  const std::string& named = path.native();
  // An empty path, or a message that already contains the path, is passed on unchanged, so the
  // path appears only once.
  if (named.empty() || failure.message.find(named) != std::string::npos) return failure;
  return failure.prefixed(named + ": ");
}

uint64_t file_changes() { return changed_files.load(std::memory_order_acquire); }

void note_file_change() { changed_files.fetch_add(1, std::memory_order_acq_rel); }

Status remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    note_file_change();
    return {};
  }
  // A missing file counts as removed, and no change is noted.
  if (errno == ENOENT) return {};
  return Err(os_error_text(errno));
}

}  // namespace nyvalo::base

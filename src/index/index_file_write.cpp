/*
 * Writes a byte buffer to a file by way of a temporary sibling. write_file_via_temp optionally
 * creates the parent directories, has write_whole put every byte into the temporary path, and
 * renames that file over the target only after it is closed without error. Each failure returns
 * the system's error text and stops the sequence at that step.
 */
#include "index/index_file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace nyvalo::index {

namespace {

// The system's own text for an error code, as every file reader and writer reports it.
std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

Status write_whole(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // O_TRUNC empties a temporary left behind by an earlier failed attempt, so none of its old bytes
  // survive into the new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked; the loop resumes at the offset written so far until
    // every byte is out.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int code = errno;
      ::close(fd);
      return Err(os_error_text(code));
    }
    written += static_cast<size_t>(n);
  }
  // A failing close is reported as well, and the rename is then never tried.
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return {};
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& path, std::string_view temp_extension) {
  std::filesystem::path temp = path;
  // For "a/b.nbm3" and "nbm3.tmp" this gives "a/b.nbm3.tmp"; a path without an extension gets it
  // appended.
  temp.replace_extension(std::filesystem::path(std::string(temp_extension)));
  return temp;
}

Status create_parent_directories(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err(os_error_text(ec.value()));
  return {};
}

Status write_file_via_temp(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string_view temp_extension, ParentDirs parents) {
  if (parents == ParentDirs::kCreate) {
    if (auto made = create_parent_directories(path); !made) return made;
  }
  const std::filesystem::path temp = temporary_path(path, temp_extension);
  if (auto written = write_whole(temp, bytes); !written) return written;
  // On failure the temporary stays in place and the target keeps its old contents.
  if (::rename(temp.c_str(), path.c_str()) != 0) return Err(os_error_text(errno));
  return {};
}

}  // namespace nyvalo::index

// Whole-file reads and writes: the write-through-temp routine every writer of the system uses
// (binary index files, manifests, logs' checkpoints, status files), with an optional durable
// mode, and the fsync helpers that order data before the records naming it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nyvalo::base {

// Owns one file descriptor (-1: none) and closes it when it goes out of scope.
struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : fd(descriptor) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
};

// Whether a writer creates the missing parent directories of its target.
enum class ParentDirs { kCreate, kMustExist };

// Whether a replace survives a crash: kDurable fsyncs the temporary file before the rename and
// the parent directory after it; kPlain forces nothing to stable storage.
enum class Durability { kPlain, kDurable };

// A name no other writer uses: `path` with its last extension replaced by `temp_extension`
// (e.g. "nbm3.tmp"), whose trailing ".tmp" becomes ".<pid>-<n>.tmp" with n counted per process
// (index.nbm3 -> index.nbm3.4242-7.tmp). Every temporary name ends in ".tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path, std::string_view temp_extension);

// Creates the parent directory of `path` and its missing ancestors (0777 before the umask); an
// existing directory or a path without a parent part is fine. Errors carry the system's text.
Status create_parent_directories(const std::filesystem::path& path);

// Creates the parent directories of `path` when missing (unless told not to), writes `bytes` to
// temporary_path(path, temp_extension), then renames that file over `path`. In durable mode the
// temporary file is fsynced before the rename and the folder after it. A failed step removes the
// temporary file. Errors carry the operating system's text.
Status write_file_via_temp(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string_view temp_extension, ParentDirs parents = ParentDirs::kCreate,
                           Durability durability = Durability::kPlain);

// The same replace for a file written piece by piece: `fill` writes the whole content to the
// open temporary file's descriptor (write_all serves it), so no image of the file is held.
Status write_streamed_via_temp(const std::filesystem::path& path, std::string_view temp_extension,
                               const std::function<Status(int fd)>& fill, ParentDirs parents = ParentDirs::kCreate,
                               Durability durability = Durability::kPlain);

// Writes all of `bytes` at the descriptor's position, retrying short writes and interruptions.
Status write_all(int fd, std::span<const uint8_t> bytes);

// Same, for text.
Status write_text_via_temp(const std::filesystem::path& path, std::string_view text,
                           std::string_view temp_extension, ParentDirs parents = ParentDirs::kCreate,
                           Durability durability = Durability::kPlain);

// A failure met reading the file at `path`, with the path in front ("{path}: {reason}") unless its
// message names the path already: a failure is named once, however many readers pass it on.
Failure about_file(const std::filesystem::path& path, Failure failure);
template <class T>
Result<T> naming_file(const std::filesystem::path& path, Result<T> result) {
  if (!result) return std::unexpected(about_file(path, std::move(result).error()));
  return result;
}

// The whole file's bytes. Errors carry the system's text.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Reads exactly bytes.size() bytes of `fd` at `offset`: the system's text on failure, EIO's when
// the file ends first.
Status read_exact_at(int fd, std::span<uint8_t> bytes, uint64_t offset);

// The whole file as text; std::nullopt when it does not exist (ENOENT or ENOTDIR), an error for
// any other failure.
MaybeResult<std::string> read_text_if_exists(const std::filesystem::path& path);

// fsync of a file's contents (opened read-only), or of a directory's entries.
Status fsync_file(const std::filesystem::path& path);
Status fsync_directory(const std::filesystem::path& dir);

// Whether `path` exists: false only when stat says "not found" (ENOENT, ENOTDIR); any other
// stat failure is an error, so a caller never takes an unreadable file for a missing one.
Result<bool> path_exists(const std::filesystem::path& path);

// Whether the file's metadata can be read (symbolic links followed); any failure counts as absent,
// for the optional files whose absence is never an error.
bool is_present(const std::filesystem::path& path);
// The file's size (symbolic links followed), 0 when its metadata cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

// How many files this process has replaced or removed through the routines above (and those
// announced by note_file_change): the count only grows, and it grows after the change is in
// place. A reader that records it before reading files may reuse what it derived from them for as
// long as the count stays the same. The writers of a database folder change its files only
// through these routines or announce the change, and taking a folder's lock counts as a change,
// so this holds for every file of a folder while the process holds its lock (lock_folder).
uint64_t file_changes();

// Counts a change made to a file (or a folder) without the routines above.
void note_file_change();

// Removes the file at `path`; a file that is not there (ENOENT) is success. Any other failure
// (a folder at the path, a path through a regular file, no permission) is an error carrying the
// system's text.
Status remove_file_if_present(const std::filesystem::path& path);

}  // namespace nyvalo::base

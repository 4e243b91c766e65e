#include "engine/persist/search_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/provenance_json.h"
#include "core/record_json.h"
#include "engine/index_build/paths.h"

namespace nyvalo::engine::persist {

namespace {

constexpr size_t kChunk = 64 * 1024;

// A line of the log as a record, or nothing when it is not one.
std::optional<core::ProvenanceRecord> parse_line(std::string_view line) {
  if (line.empty() || !base::utf8::is_valid(line)) return std::nullopt;
  auto record = core::from_json_text<core::ProvenanceRecord>(line);
  if (!record) return std::nullopt;
  return *std::move(record);
}

// True when the file is empty or its last byte is a line feed; a file that cannot be read counts
// as ending in one (nothing is added).
bool ends_with_line_feed(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  ssize_t r;
  do {
    r = ::pread(fd, &last, 1, st.st_size - 1);
  } while (r < 0 && errno == EINTR);
  return r != 1 || last == '\n';
}

// Reads exactly `size` bytes at `offset` into `out`.
Status read_exact(int fd, char* out, size_t size, uint64_t offset) {
  return base::read_exact_at(fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), size), offset);
}

}  // namespace

void append_search_log(const std::filesystem::path& root, std::string_view table,
                       const core::ProvenanceRecord& record) {
  if (!check_table_name(table)) return;
  std::string line = core::to_compact_json(record);
  line.push_back('\n');
  const std::filesystem::path path = search_log_path(root, table);
  base::UniqueFd file{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  bool readable = true;
  if (file.fd < 0 && errno == EACCES) {
    file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    readable = false;
  }
  if (file.fd < 0) return;
  // A torn last line (a crash inside an earlier append) is closed first, so the new record starts
  // a line of its own instead of being glued onto the torn one.
  if (readable && !ends_with_line_feed(file.fd)) line.insert(line.begin(), '\n');
  // One write of the record and its line feed: concurrent appends never interleave inside a line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

Result<std::vector<core::ProvenanceRecord>> read_search_log(const std::filesystem::path& root, std::string_view table,
                                                            size_t limit) {
  std::vector<core::ProvenanceRecord> newest_first;
  if (limit == 0) return newest_first;
  const std::filesystem::path path = search_log_path(root, table);
  const base::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return newest_first;
    return Err(base::os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(base::os_error_text(errno));
  // Walks the file backwards a chunk at a time looking for line feeds. `line_end` is the file
  // offset where the newest line not yet taken ends; once its start is found, a line that lies
  // inside the chunk is taken from it, a longer one is read whole in one step. Every byte is read
  // at most twice, however long the lines.
  uint64_t pos = static_cast<uint64_t>(st.st_size);
  uint64_t line_end = pos;
  std::string buf;
  std::string long_line;
  auto take = [&](uint64_t start, uint64_t end) -> Status {
    if (newest_first.size() >= limit) return {};
    std::string_view line;
    if (start >= pos && end <= pos + buf.size()) {
      line = std::string_view(buf).substr(start - pos, end - start);
    } else {
      long_line.resize(end - start);
      NYVALO_TRY(read_exact(fd, long_line.data(), long_line.size(), start));
      line = long_line;
    }
    if (auto record = parse_line(line)) newest_first.push_back(std::move(*record));
    return {};
  };
  while (pos > 0 && newest_first.size() < limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, pos));
    pos -= n;
    buf.resize(n);
    NYVALO_TRY(read_exact(fd, buf.data(), n, pos));
    size_t end = n;
    while (end > 0 && newest_first.size() < limit) {
      const void* feed = ::memrchr(buf.data(), '\n', end);
      if (feed == nullptr) break;
      end = static_cast<size_t>(static_cast<const char*>(feed) - buf.data());
      NYVALO_TRY(take(pos + end + 1, line_end));
      line_end = pos + end;
    }
  }
  if (pos == 0) NYVALO_TRY(take(0, line_end));
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace nyvalo::engine::persist

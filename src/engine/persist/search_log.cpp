#include "engine/persist/search_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/provenance_json.h"
#include "core/record_json.h"
#include "engine/persist/paths.h"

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

}  // namespace

void append_search_log(const std::filesystem::path& root, std::string_view table,
                       const core::ProvenanceRecord& record) {
  if (!check_table_name(table)) return;
  std::string line = core::to_compact_json(record);
  line.push_back('\n');
  const std::filesystem::path path = search_log_path(root, table);
  const base::UniqueFd file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (file.fd < 0) return;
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
  // Walks the file backwards a chunk at a time; `carry` holds the start of the newest line not
  // yet complete (its beginning lies in an earlier chunk).
  uint64_t pos = static_cast<uint64_t>(st.st_size);
  std::string carry;
  std::string buf;
  auto take = [&](std::string_view line) {
    if (newest_first.size() >= limit) return;
    if (auto record = parse_line(line)) newest_first.push_back(std::move(*record));
  };
  while (pos > 0 && newest_first.size() < limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, pos));
    pos -= n;
    buf.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        return Err(base::os_error_text(r == 0 ? EIO : errno));
      }
      got += static_cast<size_t>(r);
    }
    buf += carry;
    size_t end = buf.size();
    while (end > 0 && newest_first.size() < limit) {
      const size_t nl = buf.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      take(std::string_view(buf).substr(nl + 1, end - nl - 1));
      end = nl;
    }
    carry.assign(buf, 0, end);
  }
  if (pos == 0) take(carry);
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace nyvalo::engine::persist

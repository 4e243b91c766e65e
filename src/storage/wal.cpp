#include "storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "core/record_json.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"

namespace nyvalo::storage::wal {
namespace {

// The content of checkpoint.json: the last logged segment found in the manifest and when.
// Written only; nothing reads it back.
struct Checkpoint {
  std::string last_segment;
  uint64_t committed_unix_secs = 0;
};

constexpr auto json_fields(base::json::Tag<Checkpoint>) {
  using namespace base::json::fields;
  return record("Checkpoint",
                required("last_segment", &Checkpoint::last_segment),
                required("committed_unix_secs", &Checkpoint::committed_unix_secs));
}

std::unexpected<base::Failure> os_failure() { return Err(base::os_error_text(errno)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether one line's text is a whole record of type T.
template <class T>
bool parses_as(std::string_view line) {
  return base::utf8::is_valid(line) && core::from_json_text<T>(line).has_value();
}

// A final line without "\n" is what a crash during an append leaves: a complete record gets its
// line end, anything else is cut off so the next record starts a line of its own.
template <class T>
Status repair_torn_tail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure();
  const off_t size = st.st_size;
  if (size == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return os_failure();
  if (last == '\n') return {};
  // Find the start of the final line, reading backwards.
  std::string tail;
  off_t start = size;
  char chunk[4096];
  while (start > 0) {
    const off_t from = start > static_cast<off_t>(sizeof chunk) ? start - static_cast<off_t>(sizeof chunk) : 0;
    const size_t len = static_cast<size_t>(start - from);
    size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd, chunk + got, len - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? os_failure() : Err(base::os_error_text(EIO));
      got += static_cast<size_t>(n);
    }
    const void* nl = ::memrchr(chunk, '\n', len);
    if (nl != nullptr) {
      const size_t keep = static_cast<size_t>(static_cast<const char*>(nl) - chunk) + 1;
      tail.insert(0, chunk + keep, len - keep);
      start = from + static_cast<off_t>(keep);
      break;
    }
    tail.insert(0, chunk, len);
    start = from;
  }
  const std::string_view trimmed = base::utf8::trim(tail);
  if (!trimmed.empty() && parses_as<T>(tail)) return write_all(fd, "\n");
  if (::ftruncate(fd, start) != 0) return os_failure();
  return {};
}

// Names of the fault points of one log's append.
struct AppendSteps {
  std::string_view before;  // before the line is written
  std::string_view torn;    // half of the line written
  std::string_view after;   // line written (and synced when asked)
};

constexpr AppendSteps kFlushSteps{"wal.flush.append", "wal.flush.torn", "wal.flush.appended"};
constexpr AppendSteps kCompactionSteps{"wal.compaction.append", "wal.compaction.torn", "wal.compaction.appended"};

// Appends one record line to a log, creating wal/ and the log as needed.
template <class T>
Status append_line(const std::filesystem::path& path, const T& record, bool sync, const AppendSteps& steps) {
  // The common case first: the log exists. Creating it (and wal/) makes the new entries durable.
  base::UniqueFd file{::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno != ENOENT) return os_failure();
    const std::filesystem::path dir = path.parent_path();
    NYVALO_ASSIGN_OR_RETURN(const bool dir_exists, base::path_exists(dir));
    if (!dir_exists) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return Err(base::os_error_text(ec.value()));
      NYVALO_TRY(base::fsync_directory(dir.parent_path()));
    }
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (file.fd < 0) return os_failure();
    NYVALO_TRY(base::fsync_directory(dir));
  }
  NYVALO_TRY(repair_torn_tail<T>(file.fd));

  std::string line = core::to_compact_json(record);
  line.push_back('\n');
  crash_point(steps.before);
  if (crash_due(steps.torn)) {
    (void)write_all(file.fd, std::string_view(line).substr(0, line.size() / 2));
    crash_now();
  }
  NYVALO_TRY(write_all(file.fd, line));
  if (sync && ::fsync(file.fd) != 0) return os_failure();
  crash_point(steps.after);
  return {};
}

// Parses one line; blank lines add nothing. `final_unterminated` marks a last line without "\n",
// which is ignored when it does not parse.
template <class T>
Status take_line(std::string_view line, bool final_unterminated, std::vector<T>& out) {
  if (!base::utf8::is_valid(line)) {
    if (final_unterminated) return {};
    return Err("stream did not contain valid UTF-8");
  }
  if (base::utf8::trim(line).empty()) return {};
  auto record = core::from_json_text<T>(line);
  if (!record) {
    if (final_unterminated) return {};
    return std::unexpected(std::move(record).error());
  }
  out.push_back(std::move(*record));
  return {};
}

template <class T>
Result<std::vector<T>> read_log(const std::filesystem::path& path) {
  std::vector<T> out;
  if (!base::is_present(path)) return out;
  base::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Err(base::format_text("{}: {}", path.string(), base::os_error_text(errno)));
  std::vector<char> buffer(1 << 20);
  std::string carry;  // the start of a line that continues in the next read
  uint64_t line_number = 0;
  // A line that does not parse is named with the file and its 1-based line number.
  auto take = [&](std::string_view line, bool final_unterminated) -> Status {
    ++line_number;
    if (Status taken = take_line(line, final_unterminated, out); !taken) {
      return Err(base::format_text("{} line {}: {}", path.string(), line_number, taken.error()));
    }
    return {};
  };
  while (true) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(base::format_text("{}: {}", path.string(), base::os_error_text(errno)));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (true) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      if (carry.empty()) {
        NYVALO_TRY(take(chunk.substr(0, nl), false));
      } else {
        carry.append(chunk.substr(0, nl));
        NYVALO_TRY(take(std::string_view(carry), false));
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty()) NYVALO_TRY(take(std::string_view(carry), true));
  return out;
}

Status remove_log(const std::filesystem::path& path) {
  if (!base::is_present(path)) return {};
  if (::unlink(path.c_str()) != 0) return os_failure();
  return base::fsync_directory(path.parent_path());
}

}  // namespace

Status append_flush(const std::filesystem::path& root, std::string_view table, std::string_view segment,
                    uint64_t since_id, uint64_t doc_count, bool sync) {
  if (doc_count == 0) return {};
  return append_line(flush_log_path(root, table), WalFlushRecord{std::string(segment), since_id, doc_count}, sync,
                     kFlushSteps);
}

Status sync_flush_log(const std::filesystem::path& root, std::string_view table) {
  const std::filesystem::path path = flush_log_path(root, table);
  if (!base::is_present(path)) return {};
  base::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
  if (file.fd < 0) return os_failure();
  if (::fsync(file.fd) != 0) return os_failure();
  return {};
}

Result<std::vector<WalFlushRecord>> read_flushes(const std::filesystem::path& root, std::string_view table) {
  return read_log<WalFlushRecord>(flush_log_path(root, table));
}

Result<std::optional<WalFlushRecord>> read_last_flush(const std::filesystem::path& root, std::string_view table) {
  const std::filesystem::path path = flush_log_path(root, table);
  auto whole = [&]() -> Result<std::optional<WalFlushRecord>> {
    NYVALO_ASSIGN_OR_RETURN(std::vector<WalFlushRecord> records, read_flushes(root, table));
    if (records.empty()) return std::optional<WalFlushRecord>();
    return std::optional<WalFlushRecord>(std::move(records.back()));
  };
  if (!base::is_present(path)) return std::optional<WalFlushRecord>();
  base::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return whole();
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return whole();
  constexpr off_t kTail = 64 * 1024;
  const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(file.fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return whole();
    got += static_cast<size_t>(n);
  }
  // Lines from the last one back (the piece after the last "\n" is a final line without one, kept
  // only when it parses); blank lines are skipped; a line that may start before the tail, or does
  // not parse, sends the read to the whole log.
  const std::string_view text(tail);
  size_t end = text.size();
  bool final_unterminated = true;
  while (true) {
    const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (newline == std::string_view::npos && from != 0) return whole();
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::vector<WalFlushRecord> out;
    if (!take_line(text.substr(start, end - start), final_unterminated, out)) return whole();
    if (!out.empty()) return std::optional<WalFlushRecord>(std::move(out.back()));
    if (newline == std::string_view::npos) return std::optional<WalFlushRecord>();
    end = newline;
    final_unterminated = false;
  }
}

Status truncate_flushes(const std::filesystem::path& root, std::string_view table) {
  return remove_log(flush_log_path(root, table));
}

Status append_compaction(const std::filesystem::path& root, std::string_view table,
                         std::span<const std::string> removed, std::span<const std::string> added,
                         std::span<const uint8_t> added_tiers) {
  if (removed.empty() && added.empty()) return {};
  WalCompactionRecord record{{removed.begin(), removed.end()},
                             {added.begin(), added.end()},
                             {added_tiers.begin(), added_tiers.end()}};
  return append_line(compaction_log_path(root, table), record, true, kCompactionSteps);
}

Result<std::vector<WalCompactionRecord>> read_compactions(const std::filesystem::path& root,
                                                          std::string_view table) {
  return read_log<WalCompactionRecord>(compaction_log_path(root, table));
}

Status truncate_compactions(const std::filesystem::path& root, std::string_view table) {
  return remove_log(compaction_log_path(root, table));
}

Result<bool> checkpoint_after_manifest(const std::filesystem::path& root, std::string_view table,
                                       std::span<const std::string> manifest_segments,
                                       const std::filesystem::path& segments_dir) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<WalFlushRecord> records, read_flushes(root, table));
  if (records.empty() || manifest_segments.empty()) return false;
  const std::string* last_present = nullptr;
  for (const WalFlushRecord& record : records) {
    // A name that is not a plain file name can never be a segment of this table: passed over.
    auto path = segment_file_path(segments_dir, record.segment);
    if (!path || !base::is_present(*path)) continue;
    bool listed = false;
    for (const std::string& name : manifest_segments) {
      if (name == record.segment) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
    last_present = &record.segment;
  }
  const std::string& last = last_present != nullptr ? *last_present : records.back().segment;

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Err("second time provided was later than self");
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string text = core::to_pretty_json(Checkpoint{last, now});
  NYVALO_TRY(base::write_text_via_temp(checkpoint_path(root, table), text, "json.tmp", base::ParentDirs::kCreate,
                                       base::Durability::kDurable));
  crash_point("wal.checkpoint.written");
  NYVALO_TRY(truncate_flushes(root, table));
  return true;
}

}  // namespace nyvalo::storage::wal

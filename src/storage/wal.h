// The table's write-ahead logs and checkpoint under <root>/<table>/wal/: the flush log (one line
// per flushed segment), the compaction log (one line per compaction that merged something) and
// the checkpoint written once every logged segment is in the manifest and on disk. The logs are
// the durable record of changes the manifest may not show yet; table persistence replays them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "storage/table_paths.h"

namespace nyvalo::storage::wal {

// One line of flush.jsonl: ids since_id .. since_id + doc_count - 1 went to `segment`.
struct WalFlushRecord {
  std::string segment;
  uint64_t since_id = 0;
  uint64_t doc_count = 0;

  bool operator==(const WalFlushRecord&) const = default;
};

// All three keys required.
constexpr auto json_fields(base::json::Tag<WalFlushRecord>) {
  using namespace base::json::fields;
  return record("WalFlushRecord",
                required("segment", &WalFlushRecord::segment),
                required("since_id", &WalFlushRecord::since_id),
                required("doc_count", &WalFlushRecord::doc_count));
}

// One line of compaction.jsonl: the names merged away, the names written, and the tier of each
// written segment (parallel to `added`).
struct WalCompactionRecord {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<uint8_t> added_tiers;

  bool operator==(const WalCompactionRecord&) const = default;
};

// "removed" and "added" required; missing "added_tiers" reads as empty.
constexpr auto json_fields(base::json::Tag<WalCompactionRecord>) {
  using namespace base::json::fields;
  return record("WalCompactionRecord",
                required("removed", &WalCompactionRecord::removed),
                required("added", &WalCompactionRecord::added),
                defaulted("added_tiers", &WalCompactionRecord::added_tiers));
}

// wal/flush.jsonl, wal/compaction.jsonl and wal/checkpoint.json of a table (storage/table_paths).
using storage::checkpoint_path;
using storage::compaction_log_path;
using storage::flush_log_path;

// Appends one record line (nothing when doc_count is 0). The record and its "\n" go out in one
// write; a log's creation is made durable by an fsync of wal/. A final line left without "\n" by a
// crash is first cut back (or, when it is a complete record, given its "\n"). With `sync` the file
// is forced to disk.
Status append_flush(const std::filesystem::path& root, std::string_view table, std::string_view segment,
                    uint64_t since_id, uint64_t doc_count, bool sync);

// Forces an existing flush log to disk; a missing log is success.
Status sync_flush_log(const std::filesystem::path& root, std::string_view table);

// Every record in file order; no log reads as none. Blank lines are skipped; a final line without
// "\n" that does not parse (a torn append) is ignored; any other bad line fails the read with
// "{path} line {n}: {reason}" (read failures: "{path}: {reason}").
Result<std::vector<WalFlushRecord>> read_flushes(const std::filesystem::path& root, std::string_view table);

// The last complete record of the flush log, read from the file's end (the whole log is read
// only when its last lines do not fit the tail read or do not parse); none without a record.
// Records are appended with ever larger segment numbers, so it names the largest one logged.
Result<std::optional<WalFlushRecord>> read_last_flush(const std::filesystem::path& root, std::string_view table);

// Removes the flush log (and makes the removal durable); a missing log is success.
Status truncate_flushes(const std::filesystem::path& root, std::string_view table);

// Appends one compaction record and forces it to disk; nothing when both lists are empty.
Status append_compaction(const std::filesystem::path& root, std::string_view table,
                         std::span<const std::string> removed, std::span<const std::string> added,
                         std::span<const uint8_t> added_tiers);

Result<std::vector<WalCompactionRecord>> read_compactions(const std::filesystem::path& root,
                                                          std::string_view table);

Status truncate_compactions(const std::filesystem::path& root, std::string_view table);

// When the flush log holds records, the manifest lists segments and every logged segment whose
// file exists is listed, writes checkpoint.json durably, removes the flush log and answers true.
// A logged segment whose file is missing can never be applied and is passed over; a present one
// that the manifest does not list answers false and leaves everything as it is.
Result<bool> checkpoint_after_manifest(const std::filesystem::path& root, std::string_view table,
                                       std::span<const std::string> manifest_segments,
                                       const std::filesystem::path& segments_dir);

}  // namespace nyvalo::storage::wal

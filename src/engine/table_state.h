// The state the engine keeps per table beside its rows: bulk-ingest mode and what its writes
// gave, the id floor, the cached deletions, a failed load, a replay left to the first write and
// table-level files left to the next checkpoint. One record per table in one map, created, reset
// on reload and dropped in one place each (TableStates), so a field added here is reset and
// dropped with the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/siphash.h"
#include "engine/id_ranges.h"

namespace nyvalo::engine {

// One table's bulk-ingest mode: present from begin_bulk_ingest until finish_bulk_ingest succeeds.
struct BulkIngestState {
  uint64_t next_id = 0;               // the next id a bulk write gives
  IdRanges written_ids;               // every id the mode's writes gave: a repeat is refused
  std::optional<size_t> vector_dim;   // the length of the vectors the mode's writes stored
};

// What the engine keeps for one table. Owned by TableStates, which only the engine state
// (DagRunner and its sources in src/engine/) reaches; other rooms go through DagRunner's functions.
struct TableState {
  std::optional<BulkIngestState> bulk;
  // An id above every id the table's segments and earlier writes used (1 + the largest segment
  // max_id of the manifest, raised by every write); read from the manifest on first use and kept.
  // Ids handed out never go below it, so an id is never given twice.
  std::optional<uint64_t> id_floor;
  // The deleted ids as last read from the tombstone file; read by the first search, dropped by a
  // delete.
  std::optional<std::set<uint64_t>> deleted_ids;
  // Why the open could not load the table (naming the table and the file): reads and writes on
  // it refuse with it; DROP TABLE still removes it.
  std::optional<base::Failure> load_failure;
  // The open read the table's log replay but could not write it (read-only folder, full disk): the
  // first write replays the logs again, and fails with the system's error if it must.
  bool replay_left = false;
  // A flush left the table-level index files to the next checkpoint (the engine's close, a reload,
  // a compaction or index build asked for, a flush once enough rows went by). A crash before it
  // costs a rebuild at open, nothing else (the coverage record no longer matches).
  bool files_pending = false;
};

// Every table's TableState by name. A table without a record has the default state.
class TableStates {
 public:
  const TableState* find(std::string_view table) const;
  TableState* find(std::string_view table);
  // The table's record, created with the default state when it has none.
  TableState& at(std::string_view table);
  // Forgets the table: a table created again under its name starts afresh.
  void drop(std::string_view table);
  // After the tables are loaded from disk again: what the load decides (id floors, deletions,
  // load failures, replays left, pending files) is forgotten; bulk-ingest modes stay.
  void reset_for_reload();
  // The tables whose table-level files wait for a checkpoint, in name order.
  std::vector<std::string> tables_with_pending_files() const;
  void clear_pending_files();

 private:
  base::StringMap<TableState> tables_;
};

}  // namespace nyvalo::engine

// The choice of bm25.bin at a table load: the table-level BM25 file stands in for the merge of the
// segments' BM25 files only when its coverage record ties it to these segments and shards and it
// indexes exactly the rows read. It is read and built as a task beside the segment reads.
#pragma once

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_coverage.h"
#include "engine/persist/load_segments.h"
#include "engine/persist/load_support.h"
#include "index/sparse/bm25.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// Whether bm25.bin may stand in for the merge of the segments' BM25 files: the coverage record
// names these segments and shards and carries the file's checksum, and every segment still has
// its own BM25 file (a missing one is rebuilt by the merge's path).
bool table_bm25_may_serve(const Path& root, std::string_view table, const TableManifestFile& manifest,
                          uint32_t shards, const std::optional<TableIndexCoverage>& record);

// bm25.bin as an open takes it: the index built from it, and what it indexes.
struct TableBm25File {
  sparse::Bm25Index index;
  uint32_t doc_count = 0;
  std::vector<uint64_t> ids;  // the documents it has a length for, ascending
};

// bm25.bin decoded and built, when it carries the checksum the coverage record holds for it (the
// decode then checks that checksum against the bytes); none otherwise.
std::optional<TableBm25File> recorded_table_bm25(const Path& root, std::string_view table, uint64_t checksum);

// bm25.bin's read and decode, run as a task of a pool of ingest_thread_count() threads while the
// caller goes on; its parallel decode stays within that pool. The task runs on the work pool's
// threads, which the module prepares before any call (a thread started for the read could not get
// its thread-local memory once the process is short of it). A failure of the read (an allocation)
// leaves no result, as a refused file does. Owned by one load; waits for the task when it ends.
class TableBm25Read {
 public:
  TableBm25Read() : arena_(static_cast<int>(ingest_thread_count())) {}
  TableBm25Read(const TableBm25Read&) = delete;
  TableBm25Read& operator=(const TableBm25Read&) = delete;
  ~TableBm25Read() { wait(); }

  void start(const Path& root, std::string_view table, uint64_t checksum) {
    arena_.execute([&] {
      group_.run([this, &root, table, checksum] {
        try {
          result_ = recorded_table_bm25(root, table, checksum);
        } catch (...) {
          result_.reset();
        }
      });
    });
  }
  std::optional<TableBm25File> take() {
    wait();
    return std::move(result_);
  }

 private:
  void wait() {
    arena_.execute([&] { group_.wait(); });
  }

  tbb::task_arena arena_;
  tbb::task_group group_;
  std::optional<TableBm25File> result_;
};

// Whether bm25.bin indexes exactly the rows read: as many documents as rows, all of them
// `recorded` (the coverage record's count), no id read twice, and every document it has a length
// for among them (a row without a term has none).
bool bm25_indexes_rows(const TableBm25File& file, const RowIds& rows, uint64_t recorded);

}  // namespace nyvalo::engine::persist

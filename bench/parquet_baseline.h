// The baseline of the segment writers: the Parquet library writing an Arrow table on its own,
// with its default settings and the Arrow schema stored in the file.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

namespace nyvalo::bench {

// Writes `table` to `path` once per iteration; items are the table's rows.
inline void run_parquet_library_write(benchmark::State& state, const arrow::Table& table,
                                      const std::filesystem::path& path) {
  for (auto _ : state) {
    auto sink = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    auto status = parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink,
                                             parquet::DEFAULT_MAX_ROW_GROUP_LENGTH,
                                             parquet::default_writer_properties(), props);
    if (!status.ok() || !sink->Close().ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * table.num_rows());
}

}  // namespace nyvalo::bench

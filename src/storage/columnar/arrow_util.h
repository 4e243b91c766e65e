// Small helpers shared by the segment writer and readers: field lookup that tolerates repeated
// names, UTF-8 checks on values taken from or handed to Arrow, and failures.
#pragma once

#include <arrow/type_fwd.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace nyvalo::storage::columnar {

// Index of the first field named `name`, or -1. A table may declare a column whose name repeats
// a standard one (id, text): the first field of a name always wins, so such files stay readable.
int first_field_index(const arrow::Schema& schema, std::string_view name);

// Index of the last field named `name`, or -1. metadata_json and embedding close every segment
// schema, after any declared column of the same name, so they are found from the end.
int last_field_index(const arrow::Schema& schema, std::string_view name);

// The failure of an Arrow or Parquet status: its text, as callers see it, and out of memory where
// the status says an allocation failed.
base::Failure status_failure(const arrow::Status& status);

// The memory pool segment files are read and written with: the C allocator's. A writer holds a
// whole row group's pages in buffers that grow as the group fills, and a reader decodes pages
// into column buffers; buffers that large are mapped and unmapped on their own (a growing one is
// remapped, not copied), so they leave the process when freed, and the smaller ones are handed
// back by the heap trim after large steps. The embedding program's default pool may keep freed
// memory for reuse instead.
arrow::MemoryPool* segment_memory_pool();

}  // namespace nyvalo::storage::columnar

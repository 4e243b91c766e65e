// The checks every search entry makes of a query vector before it runs: finite values, and the
// length of the table's vectors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "engine/search/pipeline.h"

namespace nyvalo::engine {

struct DagRunner;

// The length of the table's vectors: of those held in memory, else of the first segment vector
// file that reads (raw, else 8-bit); none for a table without vectors.
std::optional<size_t> table_vector_length(DagRunner& runner, std::string_view table, const TableDiskView& view);

// Refuses a query vector holding a value that is not a finite number, or whose length is not the
// length of the table's vectors (held in memory, else in the segments' vector files). A table
// without vectors takes any length; an empty vector stands for no vector and passes.
Status check_query_vector(DagRunner& runner, std::string_view table, const TableDiskView& view,
                          std::span<const float> query);

}  // namespace nyvalo::engine

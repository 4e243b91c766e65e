// The search log of a table: <table>/_search_log.ndjson, one compact explanation record per line,
// appended when a search asked for an explanation and read back by the administration API.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/provenance.h"

namespace nyvalo::engine::persist {

// Appends the record and its line feed in one write, preceded by a line feed when the file does
// not end with one (a torn last line stays a line of its own); never fails (a missing table
// directory, a write error: nothing happens).
void append_search_log(const std::filesystem::path& root, std::string_view table,
                       const core::ProvenanceRecord& record);

// The last `limit` records that parse, oldest first. A line that does not parse (blank, torn,
// not UTF-8, another shape) is skipped. Absent file: empty. Reads backwards from the end until it
// has `limit` records, in time linear in the bytes it passes, however long the lines.
Result<std::vector<core::ProvenanceRecord>> read_search_log(const std::filesystem::path& root, std::string_view table,
                                                            size_t limit);

}  // namespace nyvalo::engine::persist

// Row-group skipping for column reads of segment files: whether a row group's statistics leave
// any chance that one of its rows passes a compiled WHERE.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "engine/expr/metadata_filter.h"
#include "engine/olap/segment_scan.h"

namespace nyvalo::engine::olap {

// False only when no row of row group `group` can pass `predicate`, whose field slots name the
// columns `slot_names`. A comparison (=, <, <=, >, >=), IN or BETWEEN on a declared INT, FLOAT
// or DATE column whose literals read under that type is decided against the row group's minimum
// and maximum of the typed column, and = or IN on a declared TEXT column whose literals do not
// read as numbers against its byte range; AND needs every member, OR one. Everything else may
// pass: other operators and types, functions, LIKE, negations, fields kept only in metadata_json
// (they have no statistics), and columns whose empty typed cells may hold a value in
// metadata_json (the row group must record no nulls in the column, or for TEXT no metadata_json).
bool row_group_may_pass(const metadata_filter::CompiledPredicate& predicate, std::span<const std::string> slot_names,
                        const SegmentLayout& layout, size_t group);

}  // namespace nyvalo::engine::olap

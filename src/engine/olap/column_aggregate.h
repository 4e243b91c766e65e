// The aggregate path over a table's in-memory columns: the WHERE runs as a column filter and the
// JOIN as a per-value key test of its left column, rows are grouped by the codes of their GROUP BY
// fields and accumulated per fixed-size chunk of slots on the pool, chunks merged in slot order,
// so the answer does not depend on the thread count.
// Group keys are spelled as the row scan spells them; code tuples that spell the same key merge.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "engine/expr/table_source.h"
#include "engine/olap/groups.h"
#include "engine/olap/program.h"

namespace nyvalo::engine::olap {

// The groups of the statement, or none when the columns cannot answer it (rows read from
// segments, a search clause, the row id or a function read, a function comparison in WHERE).
std::optional<Result<GroupTable>> aggregate_columns(const OlapSource& engine, const std::string& table,
                                                    const Program& program);

}  // namespace nyvalo::engine::olap

// The SELECT formatter: prints a SelectStmt as one line of SQL that parses back to the same
// statement. Materialized views store this text and parse it again on refresh and query.
#pragma once

#include <string>

#include "sql/ast.h"

namespace nyvalo::sql::format {

// The canonical text of a SELECT, parts joined by single spaces in this order: WITH entries,
// SELECT [DISTINCT] with the select list, FROM, JOIN, WHERE, SPARSE SEARCH, VECTOR SEARCH,
// FUSION K (when not 60), GRAPH EXPAND, ORDER BY, GROUP BY, HAVING, FACETS, BOOST (by field),
// DECAY, HIGHLIGHT, LIMIT (always), OFFSET (when not 0), HYDE, CRAG, DISTRIBUTED, STREAM,
// EXPLAIN. Literals are quoted, quotes inside texts doubled, f32 numbers in their shortest
// plain decimal form. Cannot fail.
std::string format_select(const SelectStmt& select);

// Shortest decimal that reads back to the same f32, without exponent; whole numbers without a
// fraction below 2^64 in magnitude and with ".0" from there on (so they read as a Float).
std::string f32_text(float value);

}  // namespace nyvalo::sql::format

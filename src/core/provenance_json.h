// JSON forms of the explanation records: compact and pretty text (keys in declaration order),
// the value tree (keys in byte order, 32-bit floats held as the 64-bit float of the same value)
// and the reader (object or array form, unknown keys skipped). Non-finite floats are written as
// null, which the reader refuses. Whole-text helpers are in record_json.h.
#pragma once

#include "base/json.h"
#include "core/provenance.h"
#include "base/result.h"

namespace nyvalo::core {

void write_json(base::json::Writer& w, DropStage stage);
void write_json(base::json::Writer& w, const ScoredDoc& doc);
void write_json(base::json::Writer& w, const DropRecord& drop);
void write_json(base::json::Writer& w, const TierTrace& trace);
void write_json(base::json::Writer& w, const ScoreBreakdown& breakdown);
void write_json(base::json::Writer& w, const ProvenanceRecord& record);

base::json::Value to_json_value(DropStage stage);
base::json::Value to_json_value(const ScoredDoc& doc);
base::json::Value to_json_value(const DropRecord& drop);
base::json::Value to_json_value(const TierTrace& trace);
base::json::Value to_json_value(const ScoreBreakdown& breakdown);
base::json::Value to_json_value(const ProvenanceRecord& record);

Status read_json(base::json::Cursor& c, DropStage& stage);
Status read_json(base::json::Cursor& c, ScoredDoc& doc);
Status read_json(base::json::Cursor& c, DropRecord& drop);
Status read_json(base::json::Cursor& c, TierTrace& trace);
Status read_json(base::json::Cursor& c, ScoreBreakdown& breakdown);
Status read_json(base::json::Cursor& c, ProvenanceRecord& record);

}  // namespace nyvalo::core

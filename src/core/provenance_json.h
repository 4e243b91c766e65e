// JSON forms of the explanation records: compact and pretty text (keys in declaration order),
// the value tree (keys in byte order, 32-bit floats held as the 64-bit float of the same value)
// and the reader (object or array form, unknown keys skipped). Non-finite floats are written as
// null, which the reader refuses. Whole-text helpers are in record_json.h.
#pragma once

#include "core/json.h"
#include "core/provenance.h"
#include "core/result.h"

namespace nyvalo::core {

void write_json(json::Writer& w, DropStage stage);
void write_json(json::Writer& w, const ScoredDoc& doc);
void write_json(json::Writer& w, const DropRecord& drop);
void write_json(json::Writer& w, const TierTrace& trace);
void write_json(json::Writer& w, const ScoreBreakdown& breakdown);
void write_json(json::Writer& w, const ProvenanceRecord& record);

json::Value to_json_value(DropStage stage);
json::Value to_json_value(const ScoredDoc& doc);
json::Value to_json_value(const DropRecord& drop);
json::Value to_json_value(const TierTrace& trace);
json::Value to_json_value(const ScoreBreakdown& breakdown);
json::Value to_json_value(const ProvenanceRecord& record);

Status read_json(json::Cursor& c, DropStage& stage);
Status read_json(json::Cursor& c, ScoredDoc& doc);
Status read_json(json::Cursor& c, DropRecord& drop);
Status read_json(json::Cursor& c, TierTrace& trace);
Status read_json(json::Cursor& c, ScoreBreakdown& breakdown);
Status read_json(json::Cursor& c, ProvenanceRecord& record);

}  // namespace nyvalo::core

/*
 * Converts explanation records to JSON in two shapes and reads them back. write_json streams
 * compact or pretty text through a Writer, to_json_value builds a Value tree, and read_json fills
 * a record from a Cursor. Each composite overload calls the overloads of its parts, so a
 * ProvenanceRecord passes down through its three TierTrace values to their ScoredDoc and
 * DropRecord lists. Both writers emit the same keys for each type. Facets are the one part with no
 * object form: both writers and the reader handle them as nested arrays, through the helpers in
 * the anonymous namespace.
 */
#include "core/provenance_json.h"

#include <string>
#include <utility>

#include "core/record_json.h"

namespace nyvalo::core {

namespace {

using base::json::Field;
using base::json::into;
using base::json::Presence;

// Writes a bare array of ids with no wrapping object: {7, 12} becomes [7,12] and an empty list
// becomes []. It is used for final_ids, which the reader takes back with vector_of(read_u64).
void write_u64_list(base::json::Writer& w, const std::vector<uint64_t>& values) {
  w.begin_array();
  for (uint64_t v : values) w.u64(v);
  w.end_array();
}

// Writes each facet as a two-element array [field, buckets], where each bucket is [value, count].
// A facet on "lang" with buckets ("en",3) and ("fr",1) comes out as ["lang",[["en",3],["fr",1]]].
// Every begin_array has its matching end_array at the same loop depth, three arrays deep.
void write_facets(base::json::Writer& w, const std::vector<FacetResult>& facets) {
  w.begin_array();
  for (const FacetResult& facet : facets) {
    w.begin_array();
    w.string(facet.field);
    w.begin_array();
    for (const FacetValue& bucket : facet.values) {
      w.begin_array();
      w.string(bucket.value);
      w.u64(bucket.count);
      w.end_array();
    }
    w.end_array();
    w.end_array();
  }
  w.end_array();
}

// Builds the same nested shape as write_facets, but as a Value tree, so the text form and the tree
// form agree. reserve sizes each array to its element count before the pushes.
base::json::Value facets_value(const std::vector<FacetResult>& facets) {
  base::json::Array out;
  out.reserve(facets.size());
  for (const FacetResult& facet : facets) {
    base::json::Array buckets;
    buckets.reserve(facet.values.size());
    for (const FacetValue& bucket : facet.values) {
      buckets.push_back(base::json::Value(base::json::Array{base::json::Value(bucket.value),
                                                base::json::Value(bucket.count)}));
    }
    out.push_back(base::json::Value(base::json::Array{base::json::Value(facet.field),
                                          base::json::Value(std::move(buckets))}));
  }
  return base::json::Value(std::move(out));
}

// Reads the value first and then the count, the inverse of the inner pair that write_facets emits.
// A failure in either element is passed on as the error of the whole bucket.
Result<FacetValue> read_facet_bucket(base::json::Cursor& c) {
  FacetValue bucket;
  Status s =
      base::json::read_tuple(c, {into(bucket.value, base::json::read_string), into(bucket.count, base::json::read_u64)});
  if (!s) return std::unexpected(std::move(s.error()));
  return bucket;
}

// The bucket reader is a lambda that captures facet by reference, so read_vector_into appends
// straight into facet.values. read_tuple handles the outer [field, buckets] pair.
Result<FacetResult> read_facet_counts(base::json::Cursor& c) {
  FacetResult facet;
  const auto read_buckets = [&](base::json::Cursor& cur) -> Status {
    return base::json::read_vector_into(cur, facet.values, read_facet_bucket);
  };
  Status s = base::json::read_tuple(c, {into(facet.field, base::json::read_string), read_buckets});
  if (!s) return std::unexpected(std::move(s.error()));
  return facet;
}

// Adapter that reads a JSON list of T into target through read_json_list<T>, so the TierTrace and
// ProvenanceRecord field tables only have to name the target.
template <class T>
auto list_field(std::vector<T>& target) {
  return into(target, read_json_list<T>);
}

}  // namespace

// ---- text -------------------------------------------------------------------------------

void write_json(base::json::Writer& w, DropStage stage) { w.string(drop_stage_name(stage)); }

void write_json(base::json::Writer& w, const ScoredDoc& doc) {
  w.begin_object();
  w.key("id");
  w.u64(doc.id);
  w.key("score");
  w.f32(doc.score);
  w.end_object();
}

void write_json(base::json::Writer& w, const DropRecord& drop) {
  w.begin_object();
  w.key("id");
  w.u64(drop.id);
  w.key("stage");
  write_json(w, drop.stage);
  w.key("reason");
  w.string(drop.reason);
  w.end_object();
}

void write_json(base::json::Writer& w, const TierTrace& trace) {
  w.begin_object();
  w.key("bm25_candidates");
  write_json_list(w, trace.bm25_candidates);
  w.key("hnsw_candidates");
  write_json_list(w, trace.hnsw_candidates);
  w.key("rrf_merged");
  write_json_list(w, trace.rrf_merged);
  w.key("drops");
  write_json_list(w, trace.drops);
  w.key("latency_us");
  w.u64(trace.latency_us);
  w.end_object();
}

void write_json(base::json::Writer& w, const ScoreBreakdown& breakdown) {
  w.begin_object();
  w.key("id");
  w.u64(breakdown.id);
  w.key("base");
  w.f32(breakdown.base);
  w.key("boost");
  w.f32(breakdown.boost);
  w.key("decay");
  w.f32(breakdown.decay);
  w.key("final_score");
  w.f32(breakdown.final_score);
  w.end_object();
}

void write_json(base::json::Writer& w, const ProvenanceRecord& record) {
  w.begin_object();
  w.key("query");
  w.string(record.query);
  w.key("strategy");
  // The strategy key is always present in the output, holding null when unset. The set of keys in
  // the text therefore does not depend on whether a strategy was chosen.
  if (record.strategy) {
    w.string(*record.strategy);
  } else {
    w.null();
  }
  w.key("tier1");
  write_json(w, record.tier1);
  w.key("tier2");
  write_json(w, record.tier2);
  w.key("tier3");
  write_json(w, record.tier3);
  w.key("final_ids");
  write_u64_list(w, record.final_ids);
  w.key("total_latency_ms");
  w.f64(record.total_latency_ms);
  w.key("facets");
  write_facets(w, record.facets);
  w.key("score_breakdown");
  write_json_list(w, record.score_breakdown);
  w.end_object();
}

// ---- value tree -------------------------------------------------------------------------

base::json::Value to_json_value(DropStage stage) { return base::json::Value(drop_stage_name(stage)); }

base::json::Value to_json_value(const ScoredDoc& doc) {
  base::json::Object o;
  o.set("id", base::json::Value(doc.id));
  o.set("score", base::json::Value::from_f32(doc.score));
  return base::json::Value(std::move(o));
}

base::json::Value to_json_value(const DropRecord& drop) {
  base::json::Object o;
  o.set("id", base::json::Value(drop.id));
  o.set("stage", to_json_value(drop.stage));
  o.set("reason", base::json::Value(drop.reason));
  return base::json::Value(std::move(o));
}

base::json::Value to_json_value(const TierTrace& trace) {
  base::json::Object o;
  o.set("bm25_candidates", to_json_value_list(trace.bm25_candidates));
  o.set("hnsw_candidates", to_json_value_list(trace.hnsw_candidates));
  o.set("rrf_merged", to_json_value_list(trace.rrf_merged));
  o.set("drops", to_json_value_list(trace.drops));
  o.set("latency_us", base::json::Value(trace.latency_us));
  return base::json::Value(std::move(o));
}

base::json::Value to_json_value(const ScoreBreakdown& breakdown) {
  base::json::Object o;
  o.set("id", base::json::Value(breakdown.id));
  o.set("base", base::json::Value::from_f32(breakdown.base));
  o.set("boost", base::json::Value::from_f32(breakdown.boost));
  o.set("decay", base::json::Value::from_f32(breakdown.decay));
  o.set("final_score", base::json::Value::from_f32(breakdown.final_score));
  return base::json::Value(std::move(o));
}

base::json::Value to_json_value(const ProvenanceRecord& record) {
  base::json::Object o;
  o.set("query", base::json::Value(record.query));
  // An empty optional becomes an explicit JSON null rather than a missing key, matching the text
  // form.
  o.set("strategy", record.strategy ? base::json::Value(*record.strategy) : base::json::Value(nullptr));
  o.set("tier1", to_json_value(record.tier1));
  o.set("tier2", to_json_value(record.tier2));
  o.set("tier3", to_json_value(record.tier3));
  base::json::Array ids;
  ids.reserve(record.final_ids.size());
  // final_ids is a plain array of numbers, built by hand here just as write_u64_list does.
  for (uint64_t id : record.final_ids) ids.emplace_back(id);
  o.set("final_ids", base::json::Value(std::move(ids)));
  o.set("total_latency_ms", base::json::Value::from_f64(record.total_latency_ms));
  o.set("facets", facets_value(record.facets));
  o.set("score_breakdown", to_json_value_list(record.score_breakdown));
  return base::json::Value(std::move(o));
}

// ---- reading ----------------------------------------------------------------------------

Status read_json(base::json::Cursor& c, DropStage& stage) {
  // read_variant returns the position of the matched name in kDropStageNames. The cast relies on
  // that position equalling the enum number: "crag_filter" is index 3 and becomes CragFilter. The
  // array and the enum must keep the same order.
  Result<size_t> index = base::json::read_variant(c, "DropStage", kDropStageNames);
  if (!index) return std::unexpected(std::move(index.error()));
  stage = static_cast<DropStage>(*index);
  return {};
}

Status read_json(base::json::Cursor& c, ScoredDoc& doc) {
  // Each reader resets its target first, so values left from an earlier use of the same object do
  // not survive into fields the input leaves out.
  doc = ScoredDoc{};
  return base::json::read_record(c, "ScoredDoc",
                           {
                               Field{"id", Presence::kRequired, into(doc.id, base::json::read_u64)},
                               Field{"score", Presence::kRequired, into(doc.score, base::json::read_f32)},
                           });
}

Status read_json(base::json::Cursor& c, DropRecord& drop) {
  drop = DropRecord{};
  return base::json::read_record(
      c, "DropRecord",
      {
          Field{"id", Presence::kRequired, into(drop.id, base::json::read_u64)},
          Field{"stage", Presence::kRequired, json_field(drop.stage)},
          Field{"reason", Presence::kRequired, into(drop.reason, base::json::read_string)},
      });
}

Status read_json(base::json::Cursor& c, TierTrace& trace) {
  trace = TierTrace{};
  return base::json::read_record(
      c, "TierTrace",
      {
          Field{"bm25_candidates", Presence::kRequired, list_field(trace.bm25_candidates)},
          Field{"hnsw_candidates", Presence::kRequired, list_field(trace.hnsw_candidates)},
          Field{"rrf_merged", Presence::kRequired, list_field(trace.rrf_merged)},
          Field{"drops", Presence::kRequired, list_field(trace.drops)},
          Field{"latency_us", Presence::kRequired, into(trace.latency_us, base::json::read_u64)},
      });
}

Status read_json(base::json::Cursor& c, ScoreBreakdown& breakdown) {
  breakdown = ScoreBreakdown{};
  return base::json::read_record(
      c, "ScoreBreakdown",
      {
          Field{"id", Presence::kRequired, into(breakdown.id, base::json::read_u64)},
          Field{"base", Presence::kRequired, into(breakdown.base, base::json::read_f32)},
          Field{"boost", Presence::kRequired, into(breakdown.boost, base::json::read_f32)},
          Field{"decay", Presence::kRequired, into(breakdown.decay, base::json::read_f32)},
          Field{"final_score", Presence::kRequired, into(breakdown.final_score, base::json::read_f32)},
      });
}

Status read_json(base::json::Cursor& c, ProvenanceRecord& record) {
  // The reset matters most here. When their keys are missing, strategy and the kDefaulted facets
  // and score_breakdown keep empty defaults instead of stale content.
  record = ProvenanceRecord{};
  return base::json::read_record(
      c, "ProvenanceRecord",
      {
          Field{"query", Presence::kRequired, into(record.query, base::json::read_string)},
          Field{"strategy", Presence::kOptional, into(record.strategy, base::json::optional_of(base::json::read_string))},
          Field{"tier1", Presence::kRequired, json_field(record.tier1)},
          Field{"tier2", Presence::kRequired, json_field(record.tier2)},
          Field{"tier3", Presence::kRequired, json_field(record.tier3)},
          Field{"final_ids", Presence::kRequired, into(record.final_ids, base::json::vector_of(base::json::read_u64))},
          Field{"total_latency_ms", Presence::kRequired,
                into(record.total_latency_ms, base::json::read_f64)},
          Field{"facets", Presence::kDefaulted,
                [&](base::json::Cursor& cur) -> Status {
                  // Facets are read by hand with read_facet_counts because they are arrays of
                  // tuples, not records. The lambda captures record by reference, so entries
                  // append into record.facets.
                  return base::json::read_vector_into(cur, record.facets, read_facet_counts);
                }},
          Field{"score_breakdown", Presence::kDefaulted, list_field(record.score_breakdown)},
      });
}

}  // namespace nyvalo::core

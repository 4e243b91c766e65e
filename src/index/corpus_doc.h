// The document records of the in-memory corpus: a document on its way in (and out of document
// reads), the flags of one intake call, and the read-only view of a stored document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.h"
#include "index/sparse/learned.h"

namespace nyvalo::index {

// Metadata fields of a document; every value is text.
using Metadata = base::StringMap<std::string>;

// One document entering the corpus, and the form document reads return. Owns its fields. An
// empty `vector` counts as no vector.
struct IngestDoc {
  std::string text;
  Metadata metadata;
  std::optional<std::vector<float>> vector;
  std::optional<sparse::SparseWeightMap> sparse;  // learned-sparse term weights
};

// Flags of one add_documents call, passed by value. The corpus reads defer_graphs, skip_bm25,
// skip_sparse, skip_graph_edges and defer_segment_graphs; table persistence reads the others.
struct IngestFlags {
  bool defer_graphs = false;
  bool skip_index_save = false;
  bool skip_compaction = false;
  bool skip_bm25 = false;
  bool skip_sparse = false;
  bool skip_graph_edges = false;
  bool skip_wal_sync = false;
  // No per-segment graph is built (and those built before are let go) while the table graph
  // holds every vector: they wait, deferred, until it does not or a rebuild asks for them.
  bool defer_segment_graphs = false;

  static IngestFlags all() { return {true, true, true, true, true, true, true}; }
};

// Read-only view of one stored document; valid until the table is next changed. Lets rescoring
// and fetches read a document without copying its text or vector.
struct DocView {
  std::string_view text;
  Metadata metadata;  // a copy (the table may hold it as column codes)
  std::span<const float> vector;  // empty when the document has no vector
  const std::optional<sparse::SparseWeightMap>* sparse = nullptr;
  uint32_t segment = 0;
};

}  // namespace nyvalo::index

// The in-memory corpus: every open table's documents by id with the indexes kept over them
// (BM25, learned sparse, the table, DiskANN and per-segment proximity graphs, per-segment
// TurboQuant codes) and the neighbour links between consecutive ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.h"
#include "core/candidate.h"
#include "index/corpus_doc.h"
#include "index/corpus_links.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/turboquant_codec.h"
#include "index/id_map.h"
#include "index/sparse/bm25.h"
#include "index/sparse/learned.h"
#include "index/table_columns.h"
#include "index/vector_arena.h"

namespace nyvalo::index {

// Fewest nodes of a table-level or DiskANN graph that add_documents builds, restores keep and
// snapshots hand out.
inline constexpr size_t kTableGraphMinNodes = 32;
// Fewest nodes a per-segment graph must have to be kept.
inline constexpr size_t kSegmentGraphMinNodes = 8;

// A stored document. The vector lives in the table's arena when it has the table's dimension
// (`row`), else in the other vector; a document without a vector has neither. Metadata is held
// once: as the codes of its column slot when every field has a column of the table (`in_columns`,
// the usual case), else boxed in a map of its own. The rare parts (learned-sparse weights, a
// vector of another length) are boxed apart and absent when empty, so a document of text and
// vector costs its text and a small map entry. Read metadata through the table (metadata_of,
// field_of), which knows both forms.
struct StoredDoc {
  // What few documents carry. Boxed only while one of the two is set.
  struct Rare {
    std::optional<sparse::SparseWeightMap> sparse;
    std::vector<float> other_vector;  // non-empty only for a vector of another length
  };

  std::string text;
  std::unique_ptr<Metadata> fields;  // null: no metadata, or it is in the columns
  std::unique_ptr<Rare> rare;        // null: no weights and no other vector
  size_t row = kNoRow;
  size_t column_slot = kNoRow;  // its slot in the table's metadata columns, once they are built
  uint32_t segment = 0;  // id mod the segment count it was stored (or last re-sharded) with
  bool in_columns = false;  // its metadata is its column slot's codes (fields is then null)

  // The map of its own (an empty map when it has none: no metadata, or it is in the columns).
  const Metadata& own_fields() const;
  const std::optional<sparse::SparseWeightMap>& sparse() const;
  std::span<const float> other_vector() const;
  bool has_vector() const { return row != kNoRow || (rare && !rare->other_vector.empty()); }

  void set_metadata(Metadata metadata);
  void set_sparse(std::optional<sparse::SparseWeightMap> weights);
  void set_other_vector(std::vector<float> vector);
};

// A proximity graph kept by a table and what it was built from. The graph may be shared (the
// table graph and the DiskANN graph built from the same pairs are one object); a rebuild
// extends it in place only while this slot holds the sole reference, else it extends a copy.
struct GraphSlot {
  std::shared_ptr<dense::HnswIndex> graph;  // null: no graph
  uint64_t built_epoch = 0;  // the table's vector epoch when it was built
  bool built_here = false;   // built from the table's own documents (not restored)

  const dense::HnswIndex* get() const { return graph.get(); }
  size_t size() const { return graph ? graph->size() : 0; }
};

// (id, document) pairs returned by document reads.
using DocEntry = std::pair<uint64_t, IngestDoc>;

// One table of the corpus. Owned by its CorpusStore; used by one writer at a time, while any
// number of threads may run its const searches (they fill no state).
struct TableCorpus {
  sparse::Bm25Index bm25;
  sparse::SparseWeightedIndex sparse;
  GraphSlot hnsw;
  GraphSlot diskann;
  // Segment -> graph of its vectors. Each holds every document of its segment with a vector up
  // to its last id and none above: appends leave the graphs behind (searches scan the documents
  // above exactly) until the next rebuild_segment_hnsw extends them.
  std::map<uint32_t, GraphSlot> segment_hnsw;
  IdMap<StoredDoc> docs;
  LinkRuns links;  // neighbour links between consecutive ids
  std::vector<dense::TurboQuantSnapshot> turboquant_segments;
  uint64_t next_id = 0;  // above every id ever stored; saturates at 2^64-1 (ids exhausted)
  std::optional<size_t> vector_dim;
  VectorArena arena;
  std::set<uint64_t> other_vector_ids;  // documents whose vector has another length
  size_t sparse_doc_count = 0;          // stored documents that carry learned-sparse weights
  TableColumns columns;  // metadata as columns, built by the first analytic scan
  // Segment file path -> its rows as columns, for a table read from segments (filled by scans).
  base::StringMap<std::shared_ptr<SegmentColumns>> segment_columns;

  // Graph bookkeeping: vector_epoch counts changes of the (id, vector) pairs; break_epoch is
  // the epoch of the last change that was not an append above every stored id. A graph built
  // here at an epoch >= break_epoch is a prefix of the graph of the current pairs.
  uint64_t vector_epoch = 0;
  uint64_t break_epoch = 0;
  // Segment count every stored document's segment agrees with (0: mixed or none yet).
  uint32_t uniform_segment_count = 0;
  // Count passed to the last rebuild_segment_hnsw (0: never).
  uint32_t last_segment_count = 0;
  // Vector epoch the per-segment graphs were last built at; none after a restore into them.
  std::optional<uint64_t> segment_graphs_epoch;
  // The per-segment graphs are not built: the table's first add, the open or a checkpoint left
  // them to a later rebuild_segment_hnsw, as the table graph holds every vector. Every segment
  // then counts as having a graph that holds none of its documents yet.
  bool segment_graphs_deferred = false;

  bool has_vectors() const { return vector_dim.has_value(); }
  size_t doc_count() const { return docs.size(); }

  // Intake.
  // With slot_later the document gets no column slot here: the caller gives a run of them their
  // slots at once (TableColumns::append_batch) and sets column_slot. Answers the stored document.
  StoredDoc& insert_at(uint64_t id, IngestDoc doc, uint32_t segments, IngestFlags flags, bool slot_later = false);
  // A row read back from disk, indexed by nothing here. `vector`, when not empty, is its vector
  // (doc.vector then stays unset), copied from the caller's memory into the store.
  void insert_stored(uint64_t id, IngestDoc doc, uint32_t segments, std::span<const float> vector = {});
  // Rows read back from disk into a table that holds no document and has no columns yet, their
  // ids distinct: leaves the table as insert_stored of each row in turn would (the same vector
  // rows and column slots, taken in row order), but the documents enter the id map in the order
  // of its buckets, so a large load walks the map's memory in order instead of missing the cache
  // at every row. `vectors[i]` is row i's vector (empty: none), copied into the store; take(i)
  // hands over row i's document, whose own vector is ignored. Answers false, storing nothing,
  // when the table does not qualify.
  // `metadata`, when not empty, is the rows' metadata as runs of columns (row order, run after
  // run), the documents take(i) hands over then having none; runs the columns cannot take as they
  // are (too many fields) answer false, storing nothing.
  bool insert_stored_rows(std::span<const uint64_t> ids, std::span<const std::span<const float>> vectors,
                          uint32_t segments, const std::function<IngestDoc(size_t)>& take,
                          std::span<const ColumnRun* const> metadata = {});
  // Forgets the documents (deleted and compacted away): their rows, index entries and links
  // go, and graphs that held one are rebuilt. Unknown ids are ignored. Returns how many went.
  size_t remove_documents(std::span<const uint64_t> ids);

  // Reads.
  std::optional<DocView> view(uint64_t id) const;
  std::vector<DocEntry> docs_with_ids_since(uint64_t bound) const;
  std::vector<DocEntry> documents_by_ids(std::span<const uint64_t> ids) const;
  std::optional<std::string_view> metadata_value(uint64_t id, std::string_view key) const;
  // A stored document's metadata, made from whichever form holds it.
  Metadata metadata_of(const StoredDoc& doc) const;
  // A stored document's value of one field; none when it has no such field.
  std::optional<std::string_view> field_of(const StoredDoc& doc, std::string_view key) const;
  // Compacts the metadata columns (dead slots dropped, live ones in id order) and interns their
  // values afresh, pointing the documents at their new slots.
  void compact_columns();
  // After a document got its column slot: its map goes once every one of its fields has a
  // column (the slot holds them).
  void hold_in_columns(StoredDoc& doc);
  // Compacts the columns afresh once dead slots outweigh the live ones (see wants_clear).
  void settle_columns();
  bool any_metadata_eq(std::string_view key, std::string_view value) const;
  // The metadata columns with at least `fields` built, the slots live and in ascending id order.
  // Callers hold the table exclusively: this may build columns and move slots.
  const TableColumns& metadata_columns(std::span<const std::string> fields);
  // The document's vector (empty span when it has none).
  std::span<const float> vector_of(const StoredDoc& doc) const;

  // Index maintenance.
  void rebuild_bm25();
  void rebuild_sparse();
  void rebuild_hnsw();
  void rebuild_diskann();
  // Both table-level graphs (the table graph, the DiskANN graph sharing it).
  void rebuild_table_graphs();
  void rebuild_segment_hnsw(uint32_t segments);
  void restore_bm25(sparse::Bm25Snapshot snapshot);
  void restore_sparse(sparse::SparseSnapshot snapshot);
  // Restores (below restore_segment_hnsw too) install a graph read back from a file; one whose
  // nodes are exactly the current vectors (ascending id, bit for bit) counts as built here, so
  // adds extend it rather than build it again over the whole table.
  void restore_hnsw(dense::HnswIndex graph);
  void restore_diskann(dense::HnswIndex graph);
  // The table graph becomes the DiskANN graph (one object) when there is one: a single stored
  // file holds both when they were one graph.
  void share_diskann_as_table_graph();
  // Keeps the graph only when it holds exactly the documents with a vector of that segment (or
  // the table holds no document yet): a graph written under another segment count would hide
  // documents from the search or find them twice.
  void restore_segment_hnsw(uint32_t segment, dense::HnswIndex graph);
  void restore_turboquant_segments(std::vector<dense::TurboQuantSnapshot> snapshots);
  // Takes a graph written before the table's later changes (a checkpoint the last run did not
  // follow with another) as the table graph (segment none) or a segment's graph, only when its
  // nodes are exactly the current vectors up to its last id (ascending id, bit for bit): the
  // next rebuild then extends it by the documents above. Any other graph is dropped.
  void adopt_graph(std::optional<uint32_t> segment, dense::HnswIndex graph);
  std::optional<dense::HnswIndex> hnsw_snapshot() const;
  std::optional<dense::HnswIndex> diskann_snapshot() const;
  // The table graph when it was built here from exactly the current vectors (every document
  // with a vector is one of its nodes, with the vector it has now); null otherwise.
  const dense::HnswIndex* current_table_graph() const;
  // The DiskANN graph when it holds exactly the current vectors, as current_table_graph asks of
  // the table graph, and has at least kTableGraphMinNodes nodes; null otherwise.
  const dense::HnswIndex* current_diskann_graph() const;
  // Whether the per-segment graphs, built here under `segments` since the last change that was
  // not an append, only trail the documents: the next rebuild_segment_hnsw extends them by the
  // documents added since.
  bool segment_graphs_trail(uint32_t segments) const;
  // For an add or an open while the table graph holds every vector: lets the per-segment graphs
  // go and marks them deferred (they trail from nothing), when every one of `segments` segments
  // holds enough vectors for a graph and no document has a vector of another length; answers
  // whether it did.
  bool defer_segment_graphs(uint32_t segments);
  // Whether the per-segment graphs wait while deferred: the table graph holds every vector (the
  // dense step walks it, and the graphs would only repeat it), so a checkpoint neither builds
  // them nor writes them. The first change after which the table graph does not hold every
  // vector builds them (add_documents), and so does an explicit rebuild_segment_hnsw.
  bool segment_graphs_wait(uint32_t segments) const;
  // A checkpoint's catch-up of the per-segment graphs: rebuild_segment_hnsw unless they wait.
  void catch_up_segment_graphs(uint32_t segments);

  // Searches (const, safe from several threads).
  core::CandidateSet vector_search(std::span<const float> query, size_t k) const;
  // The same with graph walks of breadth max(ef_search(), breadth) (see HnswIndex::search): for
  // a caller that keeps only the first `breadth` results and takes the rest as spares.
  core::CandidateSet vector_search(std::span<const float> query, size_t k, size_t breadth) const;
  core::CandidateSet segment_vector_search(std::span<const float> query, uint32_t segment,
                                           size_t k) const;
  // Every document searched once: each segment graph, and one exact scan of the documents of the
  // segments without a graph; the top k of all, best first. Graph walks as in vector_search.
  core::CandidateSet sharded_vector_search(std::span<const float> query, size_t k) const;
  core::CandidateSet sharded_vector_search(std::span<const float> query, size_t k,
                                           size_t breadth) const;
  core::CandidateSet segment_bm25(std::string_view query, uint32_t segment, size_t k) const;
  core::CandidateSet sparse_search(const base::StringMap<float>& weights, size_t k,
                                   bool seismic) const;
  // The documents whose field `key` holds `value`: the `limit` of them with the smallest ids,
  // ascending, scored 1.0 (the same whatever order the documents are held in).
  core::CandidateSet metadata_filter(std::string_view key, std::string_view value,
                                     size_t limit) const;
  // The same for the documents whose metadata has the key `tag`, whatever its value.
  core::CandidateSet tag_filter(std::string_view tag, size_t limit) const;
  // Breadth-first walk over the links: ids within `depth` links of start in discovery order,
  // scored 0.4, stopping once `room` pairs are found.
  core::CandidateSet neighbors(uint64_t start, uint32_t depth,
                               size_t room = std::numeric_limits<size_t>::max()) const;

 private:
  // `borrowed`, when not empty, is the document's vector in place of doc.vector: it is copied
  // straight into the arena, so a caller holding vectors elsewhere makes no copy per document.
  StoredDoc& store(uint64_t id, IngestDoc doc, uint32_t segments, bool slot_later = false,
                   std::span<const float> borrowed = {});
  void drop_vector(uint64_t id, StoredDoc& doc);
  // Points the documents at the slots a compaction moved them to.
  void move_slots(std::span<const size_t> moved);
  void set_segment(StoredDoc& doc, uint32_t segment);
  void note_segment_count(uint32_t segments);
  void rebuild_table_graph(GraphSlot& slot, const GraphSlot& twin);
  // Builds the listed segments' graphs afresh from their current documents.
  void rebuild_segments(std::span<const uint32_t> which);
};

// One stored document's metadata as a scan reads it: through its table, which knows the form that
// holds it (TableCorpus::field_of).
struct StoredFields {
  const TableCorpus* table = nullptr;
  const StoredDoc* doc = nullptr;

  std::optional<std::string_view> find(std::string_view key) const { return table->field_of(*doc, key); }
};

// Every open table by exact name. Owned by the RetrievalRuntime of an engine.
struct CorpusStore {
  base::StringMap<TableCorpus> tables;

  TableCorpus& ensure_table(std::string_view name);
  TableCorpus* table(std::string_view name);
  const TableCorpus* table(std::string_view name) const;
  void remove_table(std::string_view name);
  std::optional<size_t> vector_dim(std::string_view name) const;
  uint64_t next_id(std::string_view name) const;
  bool has_segment_hnsw(std::string_view name) const;
  // Segment count the table was last sharded by (rebuild_segment_hnsw); 0 when never or for a
  // missing table.
  uint32_t last_segment_count(std::string_view name) const;

  // Gives the documents consecutive ids from the table's next id and indexes them. A batch
  // whose ids would not fit below 2^64-1 adds nothing and answers 0. `tokenized`, when given, is
  // sparse::batch::tokenize_batch of the documents' texts in order (one entry per document): the
  // BM25 index takes it instead of tokenizing them again.
  size_t add_documents(std::string_view name, std::vector<IngestDoc> docs, uint32_t segments,
                       IngestFlags flags, const sparse::batch::TokenizedBatch* tokenized = nullptr);
  void insert_stored(std::string_view name, uint64_t id, IngestDoc doc, uint32_t segments,
                     std::span<const float> vector = {});
  // Links every stored document of the table to the stored id before it, by the rule adds use:
  // for rows loaded from disk, which arrive in any order and without links. `sorted_ids`, when
  // the caller has them, are the table's stored ids, distinct and ascending: used when they are
  // as many as the table holds, instead of gathering and sorting them again.
  void link_stored_neighbours(std::string_view name, std::span<const uint64_t> sorted_ids = {});
  // Creates the table and raises its next id to at least `id`; never lowers it.
  void reserve_next_id(std::string_view name, uint64_t id);
  size_t remove_documents(std::string_view name, std::span<const uint64_t> ids);

  std::vector<DocEntry> all_documents(std::string_view name) const;
  std::vector<DocEntry> docs_with_ids_since(std::string_view name, uint64_t bound) const;
  std::vector<DocEntry> documents_by_ids(std::string_view name,
                                         std::span<const uint64_t> ids) const;
  std::optional<DocView> document_view(std::string_view name, uint64_t id) const;
  std::optional<std::string_view> doc_metadata_value(std::string_view name, uint64_t id,
                                                     std::string_view key) const;
  bool any_doc_metadata_eq(std::string_view name, std::string_view key,
                           std::string_view value) const;

  void rebuild_bm25(std::string_view name);
  void rebuild_hnsw(std::string_view name);
  void rebuild_diskann(std::string_view name);
  void rebuild_sparse(std::string_view name);
  void rebuild_segment_hnsw(std::string_view name, uint32_t segments);
  // TableCorpus::catch_up_segment_graphs.
  void catch_up_segment_hnsw(std::string_view name, uint32_t segments);
  // For a table read back without a per-segment graph while its table graph holds every vector:
  // the graphs are deferred as an add defers them (TableCorpus::defer_segment_graphs) instead
  // of built over every vector. Answers whether they were.
  bool defer_segment_hnsw(std::string_view name, uint32_t segments);
  void restore_bm25(std::string_view name, sparse::Bm25Snapshot snapshot);
  void restore_sparse(std::string_view name, sparse::SparseSnapshot snapshot);
  void restore_hnsw(std::string_view name, dense::HnswIndex graph);
  void restore_diskann(std::string_view name, dense::HnswIndex graph);
  void share_diskann_as_table_graph(std::string_view name);
  void restore_segment_hnsw(std::string_view name, uint32_t segment, dense::HnswIndex graph);
  void restore_turboquant_segments(std::string_view name,
                                   std::vector<dense::TurboQuantSnapshot> snapshots);
  std::optional<sparse::Bm25Snapshot> bm25_snapshot(std::string_view name) const;
  std::optional<sparse::SparseSnapshot> sparse_snapshot(std::string_view name) const;
  std::optional<dense::HnswIndex> hnsw_snapshot(std::string_view name) const;
  std::optional<dense::HnswIndex> diskann_snapshot(std::string_view name) const;
  std::map<uint32_t, dense::HnswIndex> segment_hnsw_snapshot(std::string_view name) const;

  core::CandidateSet segment_vector_search(std::string_view name, std::span<const float> query,
                                           uint32_t segment, size_t k) const;
  core::CandidateSet sharded_vector_search(std::string_view name, std::span<const float> query,
                                           size_t k) const;
  core::CandidateSet sharded_vector_search(std::string_view name, std::span<const float> query,
                                           size_t k, size_t breadth) const;

  // Pseudo-relevance feedback: the query's tokens followed by the new tokens longer than three
  // bytes of its three best BM25 documents, joined by single spaces. A missing table answers
  // the query unchanged.
  std::string expand_query_terms(std::string_view name, std::string_view query) const;
};

}  // namespace nyvalo::index

#include "index/corpus.h"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <limits>
#include <numeric>

namespace nyvalo::index {

namespace {

// id + 1 without wrapping: the largest id leaves next_id at 2^64-1, which no batch can pass.
uint64_t id_after(uint64_t id) {
  return id == std::numeric_limits<uint64_t>::max() ? id : id + 1;
}

IngestDoc to_ingest(const TableCorpus& table, const StoredDoc& doc, std::span<const float> vector) {
  IngestDoc out;
  out.text = doc.text;
  out.metadata = table.metadata_of(doc);
  if (!vector.empty()) out.vector.emplace(vector.begin(), vector.end());
  out.sparse = doc.sparse();
  return out;
}

// Drops the box of a stored document's rare parts once neither is set.
void settle_rare(std::unique_ptr<StoredDoc::Rare>& rare) {
  if (rare && !rare->sparse && rare->other_vector.empty()) rare.reset();
}

// Room for `more` entries at once; growing at least twofold, so that a run of small batches
// rehashes as seldom as inserts one at a time do.
template <class Map>
void reserve_more(Map& map, size_t more) {
  const size_t wanted = map.size() + more;
  if (static_cast<double>(wanted) > static_cast<double>(map.bucket_count()) * map.max_load_factor()) {
    map.reserve(std::max(wanted, 2 * map.size()));
  }
}

}  // namespace

// ---- stored documents ----

const Metadata& StoredDoc::own_fields() const {
  static const Metadata kNone;
  return fields ? *fields : kNone;
}

const std::optional<sparse::SparseWeightMap>& StoredDoc::sparse() const {
  static const std::optional<sparse::SparseWeightMap> kNone;
  return rare ? rare->sparse : kNone;
}

std::span<const float> StoredDoc::other_vector() const {
  return rare ? std::span<const float>(rare->other_vector) : std::span<const float>();
}

void StoredDoc::set_metadata(Metadata metadata) {
  if (metadata.empty()) {
    fields.reset();
  } else if (fields) {
    *fields = std::move(metadata);
  } else {
    fields = std::make_unique<Metadata>(std::move(metadata));
  }
  // A map filled one field at a time keeps more buckets than its few fields need.
  if (fields && fields->bucket_count() > 2 * fields->size() + 1) fields->rehash(0);
}

void StoredDoc::set_sparse(std::optional<sparse::SparseWeightMap> weights) {
  if (weights && !rare) rare = std::make_unique<Rare>();
  if (rare) rare->sparse = std::move(weights);
  settle_rare(rare);
}

void StoredDoc::set_other_vector(std::vector<float> vector) {
  if (!vector.empty() && !rare) rare = std::make_unique<Rare>();
  if (rare) rare->other_vector = std::move(vector);
  settle_rare(rare);
}

// ---- intake ----

void TableCorpus::note_segment_count(uint32_t segments) {
  if (docs.empty()) {
    uniform_segment_count = segments;
  } else if (uniform_segment_count != segments) {
    uniform_segment_count = 0;
  }
}

void TableCorpus::set_segment(StoredDoc& doc, uint32_t segment) {
  doc.segment = segment;
  if (doc.row != kNoRow) arena.segments[doc.row] = segment;
}

void TableCorpus::hold_in_columns(StoredDoc& doc) {
  if (!doc.fields || doc.column_slot >= columns.ids.size() || !columns.holds_fields_of(*doc.fields)) return;
  doc.fields.reset();
  doc.in_columns = true;
}

void TableCorpus::move_slots(std::span<const size_t> moved) {
  for (auto& [id, doc] : docs) {
    if (doc.column_slot < moved.size()) doc.column_slot = moved[doc.column_slot];
  }
}

void TableCorpus::compact_columns() {
  if (columns.built) move_slots(columns.compact_afresh());
}

void TableCorpus::settle_columns() {
  if (columns.wants_clear()) compact_columns();
}

void TableCorpus::drop_vector(uint64_t id, StoredDoc& doc) {
  if (doc.row != kNoRow) {
    const size_t row = doc.row;
    doc.row = kNoRow;
    if (const std::optional<uint64_t> moved = arena.remove(row)) {
      docs.find(*moved)->second.row = row;
    }
  }
  if (!doc.other_vector().empty()) {
    doc.set_other_vector({});
    other_vector_ids.erase(id);
  }
}

StoredDoc& TableCorpus::store(uint64_t id, IngestDoc doc, uint32_t segments, bool slot_later,
                              std::span<const float> borrowed) {
  if (segments == 0) segments = 1;  // callers pass at least 1; never divide by zero
  const bool append = id >= next_id;
  next_id = std::max(next_id, id_after(id));
  // The new vector: the borrowed one when given, else the document's own.
  const std::span<const float> vector =
      !borrowed.empty() ? borrowed : (doc.vector ? std::span<const float>(*doc.vector) : std::span<const float>());
  const bool has_new_vector = !vector.empty();
  if (has_new_vector && !vector_dim) {
    vector_dim = vector.size();
    arena.set_dim(vector.size());
  }
  note_segment_count(segments);

  auto [it, inserted] = docs.try_emplace(id);
  StoredDoc& d = it->second;
  const bool had_vector = !inserted && d.has_vector();
  const uint32_t segment = static_cast<uint32_t>(id % segments);
  d.text = std::move(doc.text);
  d.set_metadata(std::move(doc.metadata));
  d.in_columns = false;
  if (d.sparse()) --sparse_doc_count;
  d.set_sparse(std::move(doc.sparse));
  if (d.sparse()) ++sparse_doc_count;
  d.segment = segment;
  if (!columns.built && docs.size() == 1) columns.start();  // an empty table keeps columns from now on
  if (columns.built) {
    if (!inserted) columns.kill(d.column_slot);
    if (slot_later) {
      d.column_slot = kNoRow;
    } else {
      d.column_slot = columns.append(id, d.own_fields());
      hold_in_columns(d);
      settle_columns();
    }
  }

  const bool fits_arena = has_new_vector && vector.size() == *vector_dim;
  if (fits_arena && d.row != kNoRow) {
    arena.overwrite(d.row, vector);
    arena.segments[d.row] = segment;
  } else {
    drop_vector(id, d);
    if (fits_arena) {
      d.row = arena.append(id, vector, segment);
    } else if (has_new_vector) {
      d.set_other_vector(borrowed.empty() ? std::move(*doc.vector) : std::vector<float>(vector.begin(), vector.end()));
      other_vector_ids.insert(id);
    }
  }
  if (had_vector || d.has_vector()) {
    ++vector_epoch;
    if (!append) break_epoch = vector_epoch;
  }
  return d;
}

StoredDoc& TableCorpus::insert_at(uint64_t id, IngestDoc doc, uint32_t segments, IngestFlags flags,
                                  bool slot_later) {
  if (!flags.skip_bm25) bm25.add_document(id, doc.text);
  if (!flags.skip_sparse && doc.sparse) sparse.add_document(id, *doc.sparse);
  if (!flags.skip_graph_edges) links.link(id);
  return store(id, std::move(doc), segments, slot_later);
}

void TableCorpus::insert_stored(uint64_t id, IngestDoc doc, uint32_t segments, std::span<const float> vector) {
  store(id, std::move(doc), segments, false, vector);
  // Rows loaded from disk arrive in any order: the next graph build starts over.
  ++vector_epoch;
  break_epoch = vector_epoch;
}

bool TableCorpus::insert_stored_rows(std::span<const uint64_t> ids, std::span<const std::span<const float>> vectors,
                                     uint32_t segments, const std::function<IngestDoc(size_t)>& take,
                                     std::span<const ColumnRun* const> metadata) {
  if (!docs.empty() || columns.built || ids.size() != vectors.size()) return false;
  const size_t n = ids.size();
  if (n == 0) return true;
  // Column slots in row order, as the first document of an empty table starts the columns.
  columns.start();
  const bool runs_taken = !metadata.empty() && columns.append_runs(ids, metadata);
  if (!metadata.empty() && !runs_taken) {
    columns.clear();
    return false;
  }
  if (segments == 0) segments = 1;
  note_segment_count(segments);

  // Vector rows first, in row order: the store's first vector sets its length, and rows of that
  // length take consecutive rows of the arena as one insert_stored after another would.
  size_t with_vector = 0;
  for (const std::span<const float> vector : vectors) {
    if (vector.empty()) continue;
    ++with_vector;
    if (!vector_dim) {
      vector_dim = vector.size();
      arena.set_dim(vector.size());
    }
  }
  std::vector<size_t> rows(n, kNoRow);
  if (with_vector > 0) {
    size_t fitting = 0;
    for (const std::span<const float> vector : vectors) fitting += vector.size() == *vector_dim ? 1 : 0;
    if (arena.empty()) arena.reserve(fitting);
    for (size_t i = 0; i < n; ++i) {
      if (vectors[i].size() == *vector_dim) {
        rows[i] = arena.append(ids[i], vectors[i], static_cast<uint32_t>(ids[i] % segments));
      }
    }
  }
  for (const uint64_t id : ids) next_id = std::max(next_id, id_after(id));

  // Rows grouped by runs of 64 buckets of the map (a counting sort; row order kept within a
  // run): the map then fills its bucket array from front to back, and the counts stay in cache.
  docs.reserve(n);
  constexpr size_t kRunShift = 6;
  const size_t runs = (docs.bucket_count() >> kRunShift) + 1;
  std::vector<uint32_t> run_of(n);
  std::vector<size_t> starts(runs + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    run_of[i] = static_cast<uint32_t>(docs.bucket(ids[i]) >> kRunShift);
    ++starts[run_of[i] + 1];
  }
  for (size_t r = 0; r < runs; ++r) starts[r + 1] += starts[r];
  struct Placed {
    uint64_t id;
    size_t row;
  };
  std::vector<Placed> order(n);
  for (size_t i = 0; i < n; ++i) order[starts[run_of[i]]++] = Placed{ids[i], i};
  run_of = {};
  starts = {};

  std::vector<StoredDoc*> stored(n);
  for (const Placed& p : order) stored[p.row] = &docs.try_emplace(p.id).first->second;
  order = {};

  // The documents are filled in row order, each taken once; the entries they go to are fetched
  // ahead, as they lie in the map's order.
  constexpr size_t kAhead = 16;
  std::vector<const Metadata*> fields(runs_taken ? 0 : n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const char* ahead = reinterpret_cast<const char*>(stored[i + kAhead]);
      __builtin_prefetch(ahead, 1);
      __builtin_prefetch(ahead + sizeof(StoredDoc) - 1, 1);
    }
    const uint64_t id = ids[i];
    StoredDoc& d = *stored[i];
    IngestDoc doc = take(i);
    d.text = std::move(doc.text);
    if (runs_taken) {
      d.in_columns = true;
      d.column_slot = i;
    } else {
      d.set_metadata(std::move(doc.metadata));
    }
    d.set_sparse(std::move(doc.sparse));
    if (d.sparse()) ++sparse_doc_count;
    d.segment = static_cast<uint32_t>(id % segments);
    d.row = rows[i];
    if (rows[i] == kNoRow && !vectors[i].empty()) {
      d.set_other_vector(std::vector<float>(vectors[i].begin(), vectors[i].end()));
      other_vector_ids.insert(id);
    }
    if (!runs_taken) fields[i] = &d.own_fields();
  }
  if (!runs_taken) {
    const size_t first = columns.append_batch(ids, fields);
    for (size_t i = 0; i < n; ++i) {
      stored[i]->column_slot = first + i;
      hold_in_columns(*stored[i]);
    }
  }

  // Each row changed the vectors once as it was stored, and once more when it had a vector.
  vector_epoch += n + with_vector;
  break_epoch = vector_epoch;
  return true;
}

// ---- reads ----

std::span<const float> TableCorpus::vector_of(const StoredDoc& doc) const {
  if (doc.row != kNoRow) return arena.row(doc.row);
  return doc.other_vector();
}

std::optional<DocView> TableCorpus::view(uint64_t id) const {
  const auto it = docs.find(id);
  if (it == docs.end()) return std::nullopt;
  const StoredDoc& d = it->second;
  return DocView{d.text, metadata_of(d), vector_of(d), &d.sparse(), d.segment};
}

std::vector<DocEntry> TableCorpus::docs_with_ids_since(uint64_t bound) const {
  std::vector<uint64_t> ids;
  if (bound <= next_id && next_id - bound <= docs.size()) {
    // Fewer ids lie in [bound, next_id) than the table holds (the batch just added): each is
    // looked up, so the read costs the batch, not the table.
    for (uint64_t id = bound; id < next_id; ++id) {
      if (docs.contains(id)) ids.push_back(id);
    }
    // A saturated next id may itself be stored (the largest id).
    if (next_id == std::numeric_limits<uint64_t>::max() && docs.contains(next_id)) ids.push_back(next_id);
  } else {
    for (const auto& [id, doc] : docs) {
      if (id >= bound) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
  }
  std::vector<DocEntry> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    const StoredDoc& d = docs.find(id)->second;
    out.emplace_back(id, to_ingest(*this, d, vector_of(d)));
  }
  return out;
}

std::vector<DocEntry> TableCorpus::documents_by_ids(std::span<const uint64_t> ids) const {
  std::vector<DocEntry> out;
  for (uint64_t id : ids) {
    const auto it = docs.find(id);
    if (it == docs.end()) continue;
    out.emplace_back(id, to_ingest(*this, it->second, vector_of(it->second)));
  }
  return out;
}

std::optional<std::string_view> TableCorpus::metadata_value(uint64_t id,
                                                            std::string_view key) const {
  const auto it = docs.find(id);
  if (it == docs.end()) return std::nullopt;
  return field_of(it->second, key);
}

Metadata TableCorpus::metadata_of(const StoredDoc& doc) const {
  if (!doc.in_columns) return doc.own_fields();
  Metadata out;
  columns.gather(doc.column_slot, out);
  return out;
}

std::optional<std::string_view> TableCorpus::field_of(const StoredDoc& doc, std::string_view key) const {
  if (doc.in_columns) return columns.value_at(doc.column_slot, key);
  if (!doc.fields) return std::nullopt;
  const auto field = doc.fields->find(key);
  if (field == doc.fields->end()) return std::nullopt;
  return std::string_view(field->second);
}

bool TableCorpus::any_metadata_eq(std::string_view key, std::string_view value) const {
  for (const auto& [id, doc] : docs) {
    if (field_of(doc, key) == value) return true;
  }
  return false;
}

// ---- store ----

TableCorpus& CorpusStore::ensure_table(std::string_view name) {
  auto it = tables.find(name);
  if (it == tables.end()) it = tables.try_emplace(std::string(name)).first;
  return it->second;
}

TableCorpus* CorpusStore::table(std::string_view name) {
  const auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

const TableCorpus* CorpusStore::table(std::string_view name) const {
  const auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

void CorpusStore::remove_table(std::string_view name) {
  const auto it = tables.find(name);
  if (it != tables.end()) tables.erase(it);
}

std::optional<size_t> CorpusStore::vector_dim(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->vector_dim : std::nullopt;
}

uint64_t CorpusStore::next_id(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->next_id : 0;
}

bool TableCorpus::segment_graphs_trail(uint32_t segments) const {
  return segments != 0 && last_segment_count == segments && uniform_segment_count == segments &&
         segment_graphs_epoch && *segment_graphs_epoch >= break_epoch;
}

bool TableCorpus::defer_segment_graphs(uint32_t segments) {
  if (segments == 0 || uniform_segment_count != segments || !other_vector_ids.empty()) return false;
  std::vector<size_t> members(segments, 0);
  for (const uint32_t segment : arena.segments) {
    if (segment < segments) ++members[segment];
  }
  if (std::any_of(members.begin(), members.end(), [](size_t n) { return n < kSegmentGraphMinNodes; })) return false;
  segment_hnsw.clear();
  last_segment_count = segments;
  segment_graphs_epoch = break_epoch;
  segment_graphs_deferred = true;
  return true;
}

bool CorpusStore::has_segment_hnsw(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t && (!t->segment_hnsw.empty() || t->segment_graphs_deferred);
}

uint32_t CorpusStore::last_segment_count(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->last_segment_count : 0;
}

size_t CorpusStore::add_documents(std::string_view name, std::vector<IngestDoc> docs,
                                  uint32_t segments, IngestFlags flags,
                                  const sparse::batch::TokenizedBatch* tokenized) {
  TableCorpus& t = ensure_table(name);
  const size_t count = docs.size();
  // Ids next_id .. next_id + count - 1 must all lie below 2^64-1.
  if (count > std::numeric_limits<uint64_t>::max() - t.next_id) return 0;

  // Texts are indexed in one batch (same index as one document at a time): after storing, or,
  // when they come tokenized, while the documents are stored (the index reads nothing else).
  const bool tokens_given = !flags.skip_bm25 && tokenized != nullptr;
  std::vector<uint64_t> ids;
  std::vector<std::string_view> texts;
  if (tokens_given) {
    ids.resize(count);
    std::iota(ids.begin(), ids.end(), t.next_id);
  } else if (!flags.skip_bm25) {
    ids.reserve(count);
    texts.reserve(count);
  }
  tbb::task_group bm25_side;
  if (tokens_given) bm25_side.run([&] { t.bm25.add_tokenized(ids, *tokenized); });
  // The batch takes ids next_id, next_id + 1, ...: each links to the one before it, when that one
  // is stored (ids a failed add used, or a removed last document, get no link).
  IngestFlags per_doc = flags;
  per_doc.skip_bm25 = true;
  per_doc.skip_graph_edges = true;
  reserve_more(t.docs, count);
  // The column slots of the batch are made at once after it is stored.
  std::vector<uint64_t> slot_ids;
  std::vector<StoredDoc*> slotted;
  std::vector<const Metadata*> slot_fields;
  try {
    // Whether the id before the next one is stored: looked up for the batch's first document;
    // each later one follows the document just stored.
    bool previous_stored = !flags.skip_graph_edges && t.next_id > 0 && t.docs.contains(t.next_id - 1);
    for (IngestDoc& doc : docs) {
      const uint64_t id = t.next_id;
      if (!flags.skip_graph_edges && previous_stored) t.links.link(id);
      StoredDoc& stored = t.insert_at(id, std::move(doc), segments, per_doc, true);
      previous_stored = true;
      if (t.columns.built) {
        slot_ids.push_back(id);
        slotted.push_back(&stored);
        slot_fields.push_back(&stored.own_fields());
      }
      if (!flags.skip_bm25 && !tokens_given) {
        ids.push_back(id);
        texts.push_back(stored.text);
      }
    }
    if (!slotted.empty()) {
      // A batch's documents keep their maps beside their slots: freeing a map per document here
      // made an add of 500k documents with six fields 10-15% slower. They are held once from the
      // next open on, which reads metadata straight into columns.
      const size_t first_slot = t.columns.append_batch(slot_ids, slot_fields);
      for (size_t k = 0; k < slotted.size(); ++k) slotted[k]->column_slot = first_slot + k;
      t.settle_columns();
    }
  } catch (...) {
    bm25_side.wait();  // never leaves the index half way through the batch
    throw;
  }
  bm25_side.wait();
  if (!flags.skip_bm25 && !tokens_given) t.bm25.add_documents(ids, texts);

  if (flags.defer_graphs || !t.has_vectors()) return count;
  if (t.docs.size() >= kTableGraphMinNodes) {
    t.rebuild_table_graphs();
  }
  // While the table graph holds every vector (the dense step walks it), the segment graphs wait
  // for the next checkpoint: each vector goes into one graph per add. Asked to, they are not
  // built at all (graphs built before, while the table graph did not hold every vector, are let
  // go): a later build gives the graphs extending them would.
  if (t.current_table_graph() != nullptr) {
    if (flags.defer_segment_graphs && (t.segment_graphs_wait(segments) || t.defer_segment_graphs(segments))) {
      return count;
    }
    if (t.segment_graphs_trail(segments)) return count;
  }
  t.rebuild_segment_hnsw(segments);
  return count;
}

void CorpusStore::insert_stored(std::string_view name, uint64_t id, IngestDoc doc,
                                uint32_t segments, std::span<const float> vector) {
  ensure_table(name).insert_stored(id, std::move(doc), segments, vector);
}

void CorpusStore::link_stored_neighbours(std::string_view name, std::span<const uint64_t> sorted_ids) {
  TableCorpus* t = table(name);
  if (t == nullptr) return;
  std::vector<uint64_t> gathered;
  std::span<const uint64_t> ids = sorted_ids;
  if (ids.size() != t->docs.size()) {
    gathered.reserve(t->docs.size());
    for (const auto& entry : t->docs) gathered.push_back(entry.first);
    std::sort(gathered.begin(), gathered.end());
    ids = gathered;
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1] + 1) t->links.link(ids[i]);
  }
}

void CorpusStore::reserve_next_id(std::string_view name, uint64_t id) {
  TableCorpus& t = ensure_table(name);
  t.next_id = std::max(t.next_id, id);
}

size_t CorpusStore::remove_documents(std::string_view name, std::span<const uint64_t> ids) {
  TableCorpus* t = table(name);
  return t ? t->remove_documents(ids) : 0;
}

std::vector<DocEntry> CorpusStore::all_documents(std::string_view name) const {
  return docs_with_ids_since(name, 0);
}

std::vector<DocEntry> CorpusStore::docs_with_ids_since(std::string_view name,
                                                       uint64_t bound) const {
  const TableCorpus* t = table(name);
  return t ? t->docs_with_ids_since(bound) : std::vector<DocEntry>{};
}

std::vector<DocEntry> CorpusStore::documents_by_ids(std::string_view name,
                                                    std::span<const uint64_t> ids) const {
  const TableCorpus* t = table(name);
  return t ? t->documents_by_ids(ids) : std::vector<DocEntry>{};
}

std::optional<DocView> CorpusStore::document_view(std::string_view name, uint64_t id) const {
  const TableCorpus* t = table(name);
  return t ? t->view(id) : std::nullopt;
}

std::optional<std::string_view> CorpusStore::doc_metadata_value(std::string_view name,
                                                                uint64_t id,
                                                                std::string_view key) const {
  const TableCorpus* t = table(name);
  return t ? t->metadata_value(id, key) : std::nullopt;
}

bool CorpusStore::any_doc_metadata_eq(std::string_view name, std::string_view key,
                                      std::string_view value) const {
  const TableCorpus* t = table(name);
  return t && t->any_metadata_eq(key, value);
}

}  // namespace nyvalo::index

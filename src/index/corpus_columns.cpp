// Readying a table's metadata columns for a scan: slots compacted into ascending id order, or,
// for a table without slots, built from the documents in that order; then each asked-for column
// that does not exist is built in chunks of slots on the pool, every chunk with a dictionary of
// its own folded into the column's dictionary in chunk order (codes do not depend on the thread
// count).
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "index/corpus.h"

namespace nyvalo::index {

namespace {

constexpr size_t kChunkSlots = 65536;

}  // namespace

const TableColumns& TableCorpus::metadata_columns(std::span<const std::string> fields) {
  if (!columns.built) {
    columns.clear();
    std::vector<std::pair<uint64_t, StoredDoc*>> order;
    order.reserve(docs.size());
    for (auto& [id, doc] : docs) order.emplace_back(id, &doc);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    columns.ids.resize(order.size());
    columns.live.assign(order.size(), 1);
    for (size_t slot = 0; slot < order.size(); ++slot) {
      columns.ids[slot] = order[slot].first;
      order[slot].second->column_slot = slot;
    }
    columns.built = true;
  } else if (columns.wants_compaction()) {
    move_slots(columns.compact());
  }
  std::vector<std::string> missing;
  for (const std::string& field : fields) {
    if (columns.columns.contains(field) || std::find(missing.begin(), missing.end(), field) != missing.end()) continue;
    if (columns.every_field) {
      // No stored document has the field: its column is empty until one does.
      auto column = std::make_unique<TextColumn>();
      column->rows.assign(columns.ids.size(), 0);
      columns.columns.emplace(field, std::move(column));
      continue;
    }
    missing.push_back(field);
  }
  if (missing.empty()) return columns;

  const size_t slots = columns.ids.size();
  std::vector<const StoredDoc*> by_slot(slots, nullptr);
  for (const auto& [id, doc] : docs) {
    if (doc.column_slot < slots) by_slot[doc.column_slot] = &doc;
  }
  const size_t chunks = (slots + kChunkSlots - 1) / kChunkSlots;
  // Per chunk, per missing field: the chunk's codes against a dictionary of its own.
  std::vector<std::vector<TextColumn>> local(chunks, std::vector<TextColumn>(missing.size()));
  const auto run_chunk = [&](size_t chunk) {
    const size_t begin = chunk * kChunkSlots;
    const size_t end = std::min(slots, begin + kChunkSlots);
    for (TextColumn& column : local[chunk]) column.rows.reserve(end - begin);
    for (size_t slot = begin; slot < end; ++slot) {
      const StoredDoc* doc = by_slot[slot];
      for (size_t f = 0; f < missing.size(); ++f) {
        TextColumn& column = local[chunk][f];
        // A document held in the columns has a column for each of its fields: none is missing.
        if (doc == nullptr || doc->in_columns) {
          column.rows.push_back(0);
        } else {
          column.append_from(missing[f], doc->own_fields());
        }
      }
    }
  };
  if (chunks == 1) {
    run_chunk(0);
  } else if (chunks > 1) {
    tbb::task_arena arena;
    arena.execute([&] { tbb::parallel_for(size_t{0}, chunks, [&](size_t chunk) { run_chunk(chunk); }); });
  }
  for (size_t f = 0; f < missing.size(); ++f) {
    auto column = std::make_unique<TextColumn>();
    column->rows.resize(slots);
    std::vector<uint32_t> remap;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      const TextColumn& part = local[chunk][f];
      remap.assign(part.size() + 1, 0);
      for (uint32_t code = 1; code <= part.size(); ++code) remap[code] = column->intern(part.value(code));
      uint32_t* out = column->rows.data() + chunk * kChunkSlots;
      for (size_t i = 0; i < part.rows.size(); ++i) out[i] = remap[part.rows[i]];
    }
    columns.columns.emplace(missing[f], std::move(column));
  }
  return columns;
}

}  // namespace nyvalo::index

/*
 * Keeps per-table metadata as dictionary-encoded text columns, one slot per stored document, with
 * every column holding one code per slot so that rows line up across columns. Documents enter one
 * at a time (append), in batches (append_batch) or, for an empty table, as prebuilt ColumnRun
 * pieces (append_runs). The batch and run paths fill each column on its own TBB task, interning in
 * document order so codes match the one-at-a-time path. kill marks slots dead; compact then drops
 * them and sorts by id, returning the old-to-new slot map callers need to remap references.
 */
#include "index/table_columns.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <functional>

namespace nyvalo::index {

TextColumn::TextColumn() {
  const base::KeyedStringHash hasher;  // fresh random keys per column
  k0_ = hasher.k0;
  k1_ = hasher.k1;
}

uint32_t TextColumn::intern(std::string_view value) {
  // The dictionary is made on first use; code 0 marks an empty slot, which is why codes start at
  // 1.
  if (table_.empty()) table_.assign(16, 0);
  const size_t mask = table_.size() - 1;
  size_t pos = static_cast<size_t>(base::siphash13(k0_, k1_, value)) & mask;
  // The probe always ends, because the rehash below keeps the table at most half full.
  while (const uint32_t code = table_[pos]) {
    if (this->value(code) == value) return code;
    pos = (pos + 1) & mask;
  }
  bytes_.append(value);
  ends_.push_back(bytes_.size());
  const auto code = static_cast<uint32_t>(ends_.size());
  table_[pos] = code;
  // Growth after the insert keeps the load at or below one half: with 16 slots, the ninth value
  // gives 18 > 16 and the table doubles to 32.
  if (ends_.size() * 2 > table_.size()) rehash(table_.size() * 2);
  return code;
}

void TextColumn::reserve(size_t values, size_t bytes) {
  bytes_.reserve(bytes);
  ends_.reserve(values);
  // Never shrinks. For 20 values the slots go 16, 32, 64, the first count at least 40.
  size_t slots = std::max<size_t>(table_.size(), 16);
  while (slots < 2 * values) slots *= 2;
  if (slots != table_.size()) rehash(slots);
}

void TextColumn::rehash(size_t slots) {
  table_.assign(slots, 0);
  const size_t mask = slots - 1;
  // Codes keep their numbers; only their positions in the new table change.
  for (uint32_t code = 1; code <= ends_.size(); ++code) {
    size_t pos = static_cast<size_t>(base::siphash13(k0_, k1_, value(code))) & mask;
    while (table_[pos] != 0) pos = (pos + 1) & mask;
    table_[pos] = code;
  }
}

void TextColumn::append_from(std::string_view field, const Metadata& metadata) {
  // The fields of a document with few are walked, cheaper than hashing the name to look it up.
  constexpr size_t kWalkedFields = 4;
  const std::string* value = nullptr;
  if (metadata.size() <= kWalkedFields) {
    for (const auto& [key, held] : metadata) {
      if (key == field) {
        value = &held;
        break;
      }
    }
  } else if (const auto it = metadata.find(field); it != metadata.end()) {
    value = &it->second;
  }
  // One push per call on every path keeps this column's rows in step with the table's slots.
  rows.push_back(value == nullptr ? 0 : intern(*value));
}

TextColumn::Reading& TextColumn::reading(uint32_t key) const {
  // A linear search, as a column holds few readings; the deque keeps earlier references valid
  // across emplace_back.
  for (Reading& reading : readings_) {
    if (reading.key == key) return reading;
  }
  readings_.emplace_back().key = key;
  return readings_.back();
}

size_t TextColumn::memory_bytes() const {
  size_t bytes = rows.capacity() * sizeof(uint32_t) + bytes_.capacity() + ends_.capacity() * sizeof(uint64_t) +
                 table_.capacity() * sizeof(uint32_t);
  for (const Reading& reading : readings_) {
    bytes += reading.integers.capacity() * sizeof(int64_t) + reading.reals.capacity() * sizeof(double) +
             reading.valid.capacity() * sizeof(uint64_t);
  }
  for (const Ranking& ranking : rankings) {
    if (ranking.ranks) bytes += ranking.ranks->capacity() * sizeof(uint32_t);
  }
  return bytes;
}

void TableColumns::start() {
  clear();
  // clear runs first, so a restart also drops any columns and slots from before.
  built = true;
  every_field = true;
}

bool TableColumns::same_field_names(const Metadata& a, const Metadata& b) {
  if (a.size() != b.size()) return false;
  // The equal sizes checked above keep `at` inside b.
  auto at = b.begin();
  for (const auto& [field, value] : a) {
    if (field != at->first) return false;
    ++at;
  }
  return true;
}

void TableColumns::add_columns_for(const Metadata& metadata, size_t slots) {
  for (const auto& [field, value] : metadata) {
    // Fields that already have a column pass even at the bound; only an unseen name past
    // kEagerFields ends every_field, and the map's remaining names get no column.
    if (columns.contains(field)) continue;
    if (columns.size() >= kEagerFields) {
      every_field = false;
      return;
    }
    auto column = std::make_unique<TextColumn>();
    // Earlier slots never held this field, so they read code 0.
    column->rows.assign(slots, 0);
    columns.emplace(field, std::move(column));
  }
}

size_t TableColumns::append(uint64_t id, const Metadata& metadata) {
  const size_t slot = ids.size();
  // Columns are made before the slot is added, so a new column gets zeros for the slots before it
  // and this row then comes from append_from.
  if (every_field) add_columns_for(metadata, slot);
  // ascending means strictly increasing: a repeated id also clears it.
  if (!ids.empty() && id <= ids.back()) ascending = false;
  ids.push_back(id);
  live.push_back(1);
  for (auto& [field, column] : columns) column->append_from(field, metadata);
  return slot;
}

size_t TableColumns::append_batch(std::span<const uint64_t> new_ids, std::span<const Metadata* const> metadata) {
  const size_t first = ids.size();
  // New field names get their columns in document order, as one append at a time would; a field
  // first met at a later document is in none before it, so those slots take code 0 either way.
  // A document whose field names are those of the one before, in the same order, has its columns.
  const Metadata* before = nullptr;
  // The loop stops once every_field ends, as append would add no columns after that either.
  for (size_t k = 0; k < new_ids.size() && every_field; ++k) {
    // New columns are padded to `first` only; append_from below then adds their rows for the whole
    // batch.
    if (before == nullptr || !same_field_names(*before, *metadata[k])) add_columns_for(*metadata[k], first);
    before = metadata[k];
  }
  for (uint64_t id : new_ids) {
    if (!ids.empty() && id <= ids.back()) ascending = false;
    ids.push_back(id);
  }
  live.resize(ids.size(), 1);
  std::vector<std::pair<std::string_view, TextColumn*>> filled;
  filled.reserve(columns.size());
  for (auto& [field, column] : columns) filled.emplace_back(field, column.get());
  // Each column interns its values in document order: the same codes as one append at a time.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, filled.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c < r.end(); ++c) {
      auto [field, column] = filled[c];
      column->rows.reserve(first + metadata.size());
      for (const Metadata* fields : metadata) column->append_from(field, *fields);
    }
  });
  return first;
}

void ColumnRun::add(std::string_view field, std::string_view value) {
  if (overflow) return;
  // Rows tend to list fields in the same order, so the slot after the last field is tried before a
  // linear search.
  size_t at = next_ < fields.size() && fields[next_].first == field ? next_ : fields.size();
  if (at == fields.size()) {
    at = static_cast<size_t>(std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field; }) -
                             fields.begin());
  }
  if (at == fields.size()) {
    if (fields.size() == kMaxFields) {
      // Once set, overflow makes every later add return at once, and append_runs refuses the run.
      overflow = true;
      return;
    }
    fields.emplace_back(std::string(field), TextColumn());
    if (expected_ > 0) fields.back().second.reserve(expected_, 0);
  }
  TextColumn& column = fields[at].second;
  // Pads rows with 0 for earlier rows that lacked this field; a field first met at row 3 gets
  // three zeros and its code at index 3. Rows after the last use are not padded, and at() reads
  // them as absent.
  column.rows.resize(rows, 0);
  column.rows.push_back(column.intern(value));
  next_ = at + 1;
}

Metadata ColumnRun::row(size_t r) const {
  Metadata out;
  for (const auto& [field, column] : fields) {
    if (const std::optional<std::string_view> held = column.at(r)) out.emplace(field, *held);
  }
  return out;
}

bool TableColumns::append_runs(std::span<const uint64_t> new_ids, std::span<const ColumnRun* const> runs) {
  // Only for a started, still empty table; every false return leaves it untouched.
  if (!every_field || !columns.empty() || !ids.empty()) return false;
  size_t rows = 0;
  std::vector<std::string_view> names;
  for (const ColumnRun* run : runs) {
    if (run->overflow) return false;
    rows += run->rows;
    for (const auto& [field, column] : run->fields) {
      if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
    }
  }
  if (rows != new_ids.size() || names.size() > kEagerFields) return false;
  for (const std::string_view name : names) columns.emplace(std::string(name), std::make_unique<TextColumn>());
  // adjacent_find with greater_equal finds the first pair that is not strictly rising; none found
  // means ascending.
  ascending = std::adjacent_find(new_ids.begin(), new_ids.end(), std::greater_equal<>()) == new_ids.end();
  ids.assign(new_ids.begin(), new_ids.end());
  live.assign(ids.size(), 1);
  // Each column takes the runs in order, their values interned in first-seen order: the codes
  // one append at a time gives.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, names.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    // One remap buffer per task, reused across its columns and runs.
    std::vector<uint32_t> remap;
    for (size_t c = r.begin(); c < r.end(); ++c) {
      TextColumn& column = *columns.find(names[c])->second;
      column.rows.assign(rows, 0);
      size_t values = 0;
      size_t bytes = 0;
      for (const ColumnRun* run : runs) {
        for (const auto& [field, own] : run->fields) {
          if (field != names[c]) continue;
          // The sums count a value once per run, so repeats across runs make this an upper bound
          // and reserve may leave room to spare.
          values += own.size();
          bytes += own.value_bytes();
        }
      }
      column.reserve(values, bytes);
      size_t at = 0;
      for (const ColumnRun* run : runs) {
        const auto part = std::find_if(run->fields.begin(), run->fields.end(),
                                       [&](const auto& f) { return f.first == names[c]; });
        if (part != run->fields.end()) {
          const TextColumn& own = part->second;
          remap.assign(own.size() + 1, 0);
          // remap[0] stays 0 so absent stays absent. With run A holding x, y (codes 1, 2) and run
          // B holding y, z (codes 1, 2), the column gets x=1, y=2, z=3 and B's remap is [0, 2, 3].
          for (uint32_t code = 1; code <= own.size(); ++code) remap[code] = column.intern(own.value(code));
          // A run's rows may end early for this field; the rows past them keep the 0 from assign.
          for (size_t i = 0; i < own.rows.size(); ++i) column.rows[at + i] = remap[own.rows[i]];
        }
        // `at` advances by the run's full row count even when the run lacks this field.
        at += run->rows;
      }
    }
  });
  return true;
}

std::optional<std::string_view> TableColumns::value_at(size_t slot, std::string_view field) const {
  const auto it = columns.find(field);
  return it == columns.end() ? std::nullopt : it->second->at(slot);
}

void TableColumns::gather(size_t slot, Metadata& out) const {
  for (const auto& [field, column] : columns) {
    if (const std::optional<std::string_view> held = column->at(slot)) out.emplace(field, *held);
  }
}

bool TableColumns::holds_fields_of(const Metadata& metadata) const {
  return std::all_of(metadata.begin(), metadata.end(), [&](const auto& field) { return columns.contains(field.first); });
}

void TableColumns::kill(size_t slot) {
  // Out-of-range or already dead slots are ignored, so dead counts each slot once.
  if (slot < live.size() && live[slot] != 0) {
    live[slot] = 0;
    ++dead;
  }
}

std::vector<size_t> TableColumns::compact() {
  std::vector<size_t> order;
  order.reserve(ids.size() - dead);
  for (size_t slot = 0; slot < ids.size(); ++slot) {
    if (live[slot] != 0) order.push_back(slot);
  }
  // Slots are sorted by id alone; every dead slot was left out above.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
  std::vector<size_t> moved(ids.size(), kNoSlot);
  std::vector<uint64_t> new_ids(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    moved[order[k]] = k;
    new_ids[k] = ids[order[k]];
  }
  for (auto& [field, column] : columns) {
    std::vector<uint32_t> rows(order.size());
    // Only codes move; the dictionaries keep values no live slot holds any more (compact_afresh
    // drops them).
    for (size_t k = 0; k < order.size(); ++k) rows[k] = column->rows[order[k]];
    column->rows = std::move(rows);
  }
  ids = std::move(new_ids);
  live.assign(ids.size(), 1);
  dead = 0;
  ascending = true;
  return moved;
}

std::vector<size_t> TableColumns::compact_afresh() {
  std::vector<size_t> moved = compact();
  for (auto& [field, column] : columns) {
    auto fresh = std::make_unique<TextColumn>();
    fresh->rows.reserve(column->rows.size());
    // The fresh column numbers codes in slot order and starts with no readings or rankings, which
    // the old codes would no longer match.
    for (const uint32_t code : column->rows) fresh->rows.push_back(code == 0 ? 0 : fresh->intern(column->value(code)));
    column = std::move(fresh);
  }
  return moved;
}

void TableColumns::clear() {
  built = false;
  ascending = true;
  every_field = false;
  // Assigning empty vectors frees their memory, where clear() would keep the capacity.
  ids = {};
  live = {};
  dead = 0;
  columns.clear();
}

size_t TableColumns::memory_bytes() const {
  // live takes one byte per slot.
  size_t bytes = ids.capacity() * sizeof(uint64_t) + live.capacity();
  for (const auto& [field, column] : columns) bytes += column->memory_bytes();
  return bytes;
}

size_t SegmentColumns::memory_bytes() const {
  size_t bytes = ids.capacity() * sizeof(uint64_t) + all_live.capacity();
  for (const auto& [field, column] : columns) bytes += column->memory_bytes();
  return bytes;
}

}  // namespace nyvalo::index

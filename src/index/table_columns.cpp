#include "index/table_columns.h"

#include <algorithm>

namespace nyvalo::index {

uint32_t TextColumn::intern(std::string_view value) {
  if (const auto it = codes.find(value); it != codes.end()) return it->second;
  values.emplace_back(value);
  const auto code = static_cast<uint32_t>(values.size());
  codes.emplace(values.back(), code);
  return code;
}

void TextColumn::append_from(std::string_view field, const Metadata& metadata) {
  const auto it = metadata.find(field);
  rows.push_back(it == metadata.end() ? 0 : intern(it->second));
}

size_t TextColumn::memory_bytes() const {
  size_t bytes = rows.capacity() * sizeof(uint32_t) + values.capacity() * sizeof(std::string);
  for (const std::string& value : values) {
    if (value.capacity() > 15) bytes += value.capacity() + 1;
  }
  // The dictionary: one node per value (key, code, hash and link) and its bucket.
  bytes += codes.size() * (sizeof(std::string) + 2 * sizeof(uint64_t) + sizeof(void*)) +
           codes.bucket_count() * sizeof(void*);
  for (const auto& [value, code] : codes) {
    if (value.capacity() > 15) bytes += value.capacity() + 1;
  }
  return bytes;
}

void TableColumns::start() {
  clear();
  built = true;
  every_field = true;
}

size_t TableColumns::append(uint64_t id, const Metadata& metadata) {
  const size_t slot = ids.size();
  if (every_field) {
    for (const auto& [field, value] : metadata) {
      if (columns.contains(field)) continue;
      if (columns.size() >= kEagerFields) {
        every_field = false;
        break;
      }
      auto column = std::make_unique<TextColumn>();
      column->rows.assign(slot, 0);
      columns.emplace(field, std::move(column));
    }
  }
  if (!ids.empty() && id <= ids.back()) ascending = false;
  ids.push_back(id);
  live.push_back(1);
  for (auto& [field, column] : columns) column->append_from(field, metadata);
  return slot;
}

void TableColumns::kill(size_t slot) {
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
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
  std::vector<size_t> moved(ids.size(), kNoSlot);
  std::vector<uint64_t> new_ids(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    moved[order[k]] = k;
    new_ids[k] = ids[order[k]];
  }
  for (auto& [field, column] : columns) {
    std::vector<uint32_t> rows(order.size());
    for (size_t k = 0; k < order.size(); ++k) rows[k] = column->rows[order[k]];
    column->rows = std::move(rows);
  }
  ids = std::move(new_ids);
  live.assign(ids.size(), 1);
  dead = 0;
  ascending = true;
  return moved;
}

void TableColumns::clear() {
  built = false;
  ascending = true;
  every_field = false;
  ids = {};
  live = {};
  dead = 0;
  columns.clear();
}

size_t TableColumns::memory_bytes() const {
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

#include "index/table_columns.h"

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

size_t TableColumns::append(uint64_t id, const Metadata& metadata) {
  const size_t slot = ids.size();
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

void TableColumns::clear() {
  built = false;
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
  size_t bytes = ids.capacity() * sizeof(uint64_t);
  for (const auto& [field, column] : columns) bytes += column->memory_bytes();
  return bytes;
}

}  // namespace nyvalo::index

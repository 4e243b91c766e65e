// The ids one bulk ingest of a table has written, kept as disjoint ranges so that ids given in
// order cost one entry per run; a batch whose ids meet them is refused before it is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace nyvalo::engine {

// Owned by the engine per table in bulk-ingest mode; dropped when the mode ends.
struct IdRanges {
  std::map<uint64_t, uint64_t> ranges;  // first id -> last id (inclusive), disjoint, not adjacent

  // The first of the ascending ids already held, none when no id is held.
  std::optional<uint64_t> first_held(std::span<const uint64_t> ascending) const;
  // Records the ascending ids.
  void insert(std::span<const uint64_t> ascending);
  // Records the ids first .. first + count - 1.
  void insert_run(uint64_t first, uint64_t count);
};

}  // namespace nyvalo::engine

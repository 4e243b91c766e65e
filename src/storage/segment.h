// The engine's fixed in-memory segment registry.
#pragma once

#include <cstdint>
#include <vector>

namespace nyvalo::storage {

// Segment numbers 0 to 3, owned by the engine; their count serves as a worker hint (for example
// when all tables reload from disk).
struct SegmentManager {
  std::vector<uint32_t> segment_ids;
  uint32_t next_segment_id = 0;

  static SegmentManager create();
};

}  // namespace nyvalo::storage

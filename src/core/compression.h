// Compression settings of a table, shared by the catalog entry and the storage layer's table
// manifest; the segment writer compresses a table's segment files when `enabled` is set.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "base/result.h"

namespace nyvalo::core {

// Plain value, owned by the catalog entry or manifest that holds it.
struct CompressionConfig {
  bool enabled = false;
  uint32_t block_size = 0;  // stored and carried through; the segment writer does not use it

  bool operator==(const CompressionConfig&) const = default;
};

// {"enabled": bool, "block_size": u32}; both keys required on reading.
void write_json(base::json::Writer& w, const CompressionConfig& config);
Status read_json(base::json::Cursor& c, CompressionConfig& config);

}  // namespace nyvalo::core

// Compression settings of a table, shared by the catalog entry and the storage layer's table
// manifest; the segment writer compresses a table's segment files when `enabled` is set.
#pragma once

#include <cstdint>

#include "core/record_json.h"

namespace nyvalo::core {

// Plain value, owned by the catalog entry or manifest that holds it.
struct CompressionConfig {
  bool enabled = false;
  uint32_t block_size = 0;  // stored and carried through; the segment writer does not use it

  bool operator==(const CompressionConfig&) const = default;
};

// {"enabled": bool, "block_size": u32}; both keys required on reading.
constexpr auto json_fields(base::json::Tag<CompressionConfig>) {
  using namespace base::json::fields;
  return record("CompressionConfig",
                required("enabled", &CompressionConfig::enabled),
                required("block_size", &CompressionConfig::block_size));
}

}  // namespace nyvalo::core

// Placement and read-ahead settings of an engine's mapped index files.
#pragma once

#include <cstdint>

namespace nyvalo::storage {

// Read from NYVALO_NUMA_NODE and NYVALO_PREFETCH when the engine's caches are built; owned by
// the cache set.
struct NumaConfig {
  uint32_t node = 0;     // kept for the engine; nothing acts on it yet
  bool prefetch = true;  // advise the kernel to read ahead newly mapped index files

  // node: an unsigned 32-bit decimal with an optional "+", else 0. prefetch: on when unset,
  // otherwise on exactly for "1", "true" or "yes" in any ASCII letter case.
  static NumaConfig from_env();
};

}  // namespace nyvalo::storage

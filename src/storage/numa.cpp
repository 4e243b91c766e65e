/*
 * Builds NumaConfig from the environment. The node is taken only when the number fits in 32 bits.
 * Prefetch is changed only when its variable is set and valid UTF-8, matched after lowering ASCII
 * letters.
 */
#include "storage/numa.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "base/env_number.h"
#include "base/utf8.h"

namespace nyvalo::storage {

NumaConfig NumaConfig::from_env() {
  NumaConfig config;
  const std::optional<uint64_t> node = base::env_u64("NYVALO_NUMA_NODE");
  if (node && *node <= std::numeric_limits<uint32_t>::max()) config.node = static_cast<uint32_t>(*node);
  const char* raw = std::getenv("NYVALO_PREFETCH");
  // A value that is not valid text counts as unset.
  if (raw != nullptr && base::utf8::is_valid(raw)) {
    const std::string lower = base::utf8::to_lower_ascii(raw);
    // Any other set value, such as "on" or "0", turns prefetch off.
    config.prefetch = lower == "1" || lower == "true" || lower == "yes";
  }
  return config;
}

}  // namespace nyvalo::storage

/*
 * Turns the environment variable into the TurboQuant rerank factor, with nothing cached between
 * calls.
 */
#include "index/dense/search.h"

#include "base/env_number.h"

namespace nyvalo::index::dense {

size_t tq_rerank_factor() {
  const std::optional<uint64_t> value = base::env_u64("NYVALO_TQ_RERANK_FACTOR");
  if (!value) return 4;
  if (*value == 0) return 1;
  return static_cast<size_t>(*value);
}

}  // namespace nyvalo::index::dense

// Process-wide build settings read from the environment at every call, and the one bound on the
// threads a table's segment-worker count may start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nyvalo::engine::persist {

enum class TurboQuantMode : uint8_t { kInnerProduct, kMse };

// TurboQuant coding asked for by the environment: mode and bits (2..4).
struct TurboQuantConfig {
  TurboQuantMode mode = TurboQuantMode::kInnerProduct;
  uint8_t bits = 3;

  bool operator==(const TurboQuantConfig&) const = default;
};

// NYVALO_VECTOR_CODEC exactly "turboquant_ip" or "turboquant_mse", with NYVALO_TURBOQUANT_BITS
// (default 3, clamped to 2..4); absent otherwise.
std::optional<TurboQuantConfig> turboquant_config();

// NYVALO_INGEST_THREADS when a number above 0, else the processors available (4 when unknown);
// at most 32, and at most the process's thread limit.
size_t ingest_thread_count();

// Limits the threads the process runs parallel work on to n, the caller's own included, from now
// on: every pool (the process-wide one, and those built per call) then runs at most n threads at
// once, and none starts more. A later call sets another limit in its place; 0 sets none. The
// binding sets one where the address-space limit leaves room for fewer worker threads than
// processors.
void set_thread_limit(size_t n);

// `wanted` lowered to the limit set_thread_limit set (`wanted` when none is set); at least 1.
size_t within_thread_limit(size_t wanted);

// Processors available to the process; nullopt when unknown.
std::optional<size_t> available_processors();

// Segment workers of a table that stores none: the processors available clamped to 1..32, or 4
// when that number is unknown.
uint32_t default_segment_workers();

// Shards a table's documents are split into by id modulo (the per-shard graphs and the in-memory
// parts searched per shard). Fixed, so that a flush only adds to the shards and never re-splits the
// table; the coverage record of the table-level files records it, and files written under another
// count are rebuilt at open.
inline constexpr uint32_t kTableShardCount = 4;

// Threads a stored segment-worker count may start: min(n, 256, 4 x processors available), at
// least 1, and at most the process's thread limit.
size_t segment_worker_threads(uint32_t n);

}  // namespace nyvalo::engine::persist

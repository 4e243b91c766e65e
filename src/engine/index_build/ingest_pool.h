// Row-block loops of one ingest call on a pool of ingest_thread_count() threads built for the
// call.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>

#include "engine/index_build/build_settings.h"

namespace nyvalo::engine::persist {

// Rows per block of for_row_blocks.
inline constexpr size_t kIngestBlockRows = 4096;

// Runs body(begin, end) over blocks of [0, n), in any order and at once; a single block runs on
// the calling thread.
template <class Body>
void for_row_blocks(size_t n, Body&& body) {
  if (n <= kIngestBlockRows) {
    body(size_t{0}, n);
    return;
  }
  tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kIngestBlockRows),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace nyvalo::engine::persist

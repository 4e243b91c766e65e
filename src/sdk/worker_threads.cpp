#include "sdk/worker_threads.h"

#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "engine/index_build/build_settings.h"

namespace nyvalo::sdk {

namespace {

// Any thread-local of the module: its first use on a thread takes the module's whole block.
thread_local volatile int touched = 0;

// Threads of the pool started so far, the caller's own included (1: none yet); a started thread
// sleeps between calls and is never started again. Guarded by start_mutex.
std::mutex start_mutex;
int started_threads = 1;

// Beside each stack: the guard page and the thread-local blocks, and the heap the C library's
// allocator maps for a thread's first allocations (64 MiB of address space on 64-bit systems); a
// thread that takes its heap before the next thread starts leaves that much less room.
constexpr size_t kThreadMargin = size_t{1} << 20;
constexpr size_t kThreadHeap = size_t{64} << 20;

// How many more threads, up to `wanted`, the process's address-space limit leaves room for: the
// largest count whose room (a stack, margin and heap each) can be reserved at once, given back
// at once.
int threads_with_room(int wanted) {
  const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const size_t each = stack + kThreadMargin + kThreadHeap;
  for (int n = wanted; n > 0; --n) {
    const size_t bytes = static_cast<size_t>(n) * each;
    void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) continue;
    ::munmap(room, bytes);
    return n;
  }
  return 0;
}

// Starts the pool's threads, each taking its thread-local storage.
void start_and_touch(int threads) {
  std::atomic<int> arrived{0};
  tbb::task_arena arena(threads);
  arena.execute([&] {
    // One task per thread: each waits (briefly) until all have started, so no thread runs two.
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
          take_thread_locals();
          arrived.fetch_add(1, std::memory_order_relaxed);
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          while (arrived.load(std::memory_order_relaxed) < threads && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
}

}  // namespace

void take_thread_locals() {
  touched = 1;
  (void)std::uncaught_exceptions();  // the C++ runtime's per-thread exception record
}

Status prepare_worker_threads() {
  constexpr std::string_view kCannotStart = "cannot start the engine's worker threads: ";
  const std::scoped_lock lock(start_mutex);
  const int processors = std::max(1, tbb::info::default_concurrency());
  int threads = started_threads;
  if (threads < processors) {
    // The caller's own thread takes no room; each further one is reserved before it starts, and
    // the pool is limited to those that fit (the caller's alone when none does; raised again at a
    // later open that finds the room).
    threads += threads_with_room(processors - threads);
    engine::persist::set_thread_limit(threads < processors ? static_cast<size_t>(threads) : 0);
  }
  try {
    start_and_touch(threads);
  } catch (const std::bad_alloc&) {
    return Err(ErrorKind::kOutOfMemory, std::string(kCannotStart) + "out of memory");
  } catch (const std::exception& e) {
    return Err(ErrorKind::kOutOfMemory, std::string(kCannotStart) + e.what());
  }
  started_threads = threads;
  return {};
}

}  // namespace nyvalo::sdk

#include "sdk/worker_threads.h"

#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace nyvalo::sdk {

namespace {

// Any thread-local of the module: its first use on a thread takes the module's whole block.
thread_local volatile int touched = 0;

// Whether the pool's threads were all started once: a started thread sleeps between calls and
// is never started again.
std::atomic<bool> pool_started{false};

// Beside each stack: the guard page and the thread-local blocks, and the heap the C library's
// allocator maps for a thread's first allocations (64 MiB of address space on 64-bit systems); a
// thread that takes its heap before the next thread starts leaves that much less room.
constexpr size_t kThreadMargin = size_t{1} << 20;
constexpr size_t kThreadHeap = size_t{64} << 20;

// Reserves (and gives back) the address space the pool's threads take when they start; false
// when the process's limit leaves no room for it.
bool room_for_threads(int threads) {
  const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const size_t bytes = static_cast<size_t>(threads) * (stack + kThreadMargin + kThreadHeap);
  void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, bytes);
  return true;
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
  const int threads = tbb::this_task_arena::max_concurrency();
  if (!pool_started.load(std::memory_order_acquire) && !room_for_threads(threads)) {
    return Err(ErrorKind::kOutOfMemory,
               std::string(kCannotStart) + "the address-space limit leaves no room for their stacks and heaps");
  }
  try {
    start_and_touch(threads);
  } catch (const std::bad_alloc&) {
    return Err(ErrorKind::kOutOfMemory, std::string(kCannotStart) + "out of memory");
  } catch (const std::exception& e) {
    return Err(ErrorKind::kOutOfMemory, std::string(kCannotStart) + e.what());
  }
  pool_started.store(true, std::memory_order_release);
  return {};
}

}  // namespace nyvalo::sdk

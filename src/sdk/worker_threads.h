// The engine's worker threads made ready for calls that may meet an exhausted memory limit.
#pragma once

#include "base/result.h"

namespace nyvalo::sdk {

// Has every thread of the worker pool take its thread-local storage of this module and of the C++
// runtime now. A thread takes that storage on first use; when it first needs it in a call that has
// run out of memory (its first exception, say a std::bad_alloc), the C library cannot report the
// failure and ends the process, where the call would otherwise raise MemoryError. Runs before a
// database opens; waits at most a moment for threads that are busy elsewhere.
//
// The pool's threads start one another, and a thread that cannot start the next one ends the
// process; so each thread the pool has not started yet has its room (a stack, a margin and a heap)
// reserved first on the caller's thread, and where an address-space limit leaves room for fewer
// threads than processors, the process's parallel work is limited to the threads that fit (the
// caller's own, which takes no room, and those reserved; a later call that finds more room raises
// the limit; the caller's alone where the limit leaves room for no other). The answers do not
// depend on the thread count. Fails with ErrorKind::kOutOfMemory naming the cause when a thread
// cannot be started.
Status prepare_worker_threads();

// Has the calling thread take its thread-local storage of this module now: the thread that imports
// the module, which calls it most often, so takes it while memory is there.
void take_thread_locals();

}  // namespace nyvalo::sdk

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
// process; so until the pool has started once, the room its threads take (a stack each, and a
// margin) is reserved first on the caller's thread. Where an address-space limit leaves no room for
// it, or a thread cannot be started, the call fails with ErrorKind::kOutOfMemory naming the cause.
Status prepare_worker_threads();

// Has the calling thread take its thread-local storage of this module now: the thread that imports
// the module, which calls it most often, so takes it while memory is there.
void take_thread_locals();

}  // namespace nyvalo::sdk

// The engine's worker threads made ready for calls that may meet an exhausted memory limit.
#pragma once

namespace nyvalo::sdk {

// Has every thread of the worker pool take its thread-local storage of this module and of the C++
// runtime now. A thread takes that storage on first use; when it first needs it in a call that has
// run out of memory (its first exception, say a std::bad_alloc), the C library cannot report the
// failure and ends the process, where the call would otherwise raise MemoryError. Runs before a
// database opens; waits at most a moment for threads that are busy elsewhere.
void prepare_worker_threads();

}  // namespace nyvalo::sdk

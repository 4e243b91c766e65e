// Handing the allocator's free memory back to the operating system. Large steps (a checkpoint,
// a merge) free hundreds of megabytes of transient buffers that the C allocator would otherwise
// keep mapped for the life of the process.
#pragma once

namespace nyvalo::base {

// Returns the heap's free pages to the system where the C library can; a no-op elsewhere. Its
// cost follows the heap's size, so call it after large steps, not per item.
void return_free_heap();

}  // namespace nyvalo::base

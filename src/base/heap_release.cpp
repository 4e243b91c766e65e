#include "base/heap_release.h"

// Any C library header defines __GLIBC__ on the GNU C library; without one the test below is false
// and the trim is never made.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nyvalo::base {

void return_free_heap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace nyvalo::base

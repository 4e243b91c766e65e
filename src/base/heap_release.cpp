#include "base/heap_release.h"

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

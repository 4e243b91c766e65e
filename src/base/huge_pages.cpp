#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace nyvalo::base {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// The synchronous regrouping request; older headers do not name it.
constexpr int kCollapse = 25;

}  // namespace

void advise_huge_pages(const void* data, size_t bytes, bool now) {
  if (data == nullptr || bytes < 2 * kHugePage) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  void* region = reinterpret_cast<void*>(begin);
  // Failures are ignored: without large pages the array is read as before.
  if (madvise(region, end - begin, MADV_HUGEPAGE) != 0) return;
  if (now) (void)madvise(region, end - begin, kCollapse);
}

}  // namespace nyvalo::base

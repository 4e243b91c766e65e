#include "base/huge_pages.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace nyvalo::base {

namespace {

constexpr uintptr_t kHugePage = kLargePageBytes;
// The synchronous regrouping request and the request to back a range with written pages; older
// headers do not name them.
constexpr int kCollapse = 25;
constexpr int kPopulateWrite = 23;
constexpr uintptr_t kSmallPage = 4096;

size_t whole_pages(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

std::atomic<size_t> mapped_bytes{0};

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

void* map_large_pages(size_t bytes, bool advise_now) {
  if (bytes == 0) return nullptr;
  const size_t size = whole_pages(bytes);
  // Map one large page more than asked and cut the unaligned head and tail away.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (begin > start) (void)munmap(raw, begin - start);
  const uintptr_t tail = begin + size;
  const uintptr_t mapped_end = start + size + kHugePage;
  if (mapped_end > tail) (void)munmap(reinterpret_cast<void*>(tail), mapped_end - tail);
  void* region = reinterpret_cast<void*>(begin);
  if (advise_now) (void)madvise(region, size, MADV_HUGEPAGE);  // only advice: ignored where unsupported
  mapped_bytes.fetch_add(size, std::memory_order_relaxed);
  return region;
}

void populate_pages(void* data, size_t bytes) {
  if (data == nullptr || bytes == 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first_page = start & ~(kSmallPage - 1);
  if (madvise(reinterpret_cast<void*>(first_page), start + bytes - first_page, kPopulateWrite) == 0) return;
  volatile char* const bytes_at = static_cast<char*>(data);
  for (size_t at = 0; at < bytes; at += kSmallPage) bytes_at[at] = 0;
}

void unmap_large_pages(void* data, size_t bytes) {
  if (data == nullptr || bytes == 0) return;
  (void)munmap(data, whole_pages(bytes));
  mapped_bytes.fetch_sub(whole_pages(bytes), std::memory_order_relaxed);
}

size_t large_pages_mapped() { return mapped_bytes.load(std::memory_order_relaxed); }

}  // namespace nyvalo::base

// Advice to the operating system that a large array read at random (a graph's vector rows) be
// backed by 2 MiB pages, so that reaching a row seldom misses the address-translation cache.
// Only advice: the contents and the addresses never change, and a system without such pages
// ignores it.
#pragma once

#include <cstddef>

namespace nyvalo::base {

// Size of one large page.
inline constexpr size_t kLargePageBytes = size_t{2} << 20;

// Marks the whole 2 MiB pages inside [data, data + bytes) for large pages; with `now`, the
// pages already in memory are also regrouped into large pages before the call returns (a
// one-time copy, for arrays that are read for long afterwards). Arrays under 4 MiB are left
// alone.
void advise_huge_pages(const void* data, size_t bytes, bool now);

// A fresh zero-filled mapping of `bytes` (rounded up to whole large pages) that starts on a
// large-page boundary; null when the system gives none. With `advise_now` it is advised for large
// pages before any of it is touched; without, it starts on small pages and advise_huge_pages
// after its first write has the system regroup it in the background. Its memory goes back to the
// system at unmap_large_pages, not to the heap.
void* map_large_pages(size_t bytes, bool advise_now = true);
// Backs [data, data + bytes), part of a fresh anonymous mapping, with its zero-filled small pages
// now: in one request to the system where it takes it (far cheaper than a fault per page), else
// by writing a zero into each page.
void populate_pages(void* data, size_t bytes);
// Releases a mapping made by map_large_pages with the same `bytes`.
void unmap_large_pages(void* data, size_t bytes);
// Bytes held in such mappings by the whole process now.
size_t large_pages_mapped();

}  // namespace nyvalo::base

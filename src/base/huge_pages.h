// Advice to the operating system that a large array read at random (a graph's vector rows) be
// backed by 2 MiB pages, so that reaching a row seldom misses the address-translation cache.
// Only advice: the contents and the addresses never change, and a system without such pages
// ignores it.
#pragma once

#include <cstddef>

namespace nyvalo::base {

// Marks the whole 2 MiB pages inside [data, data + bytes) for large pages; with `now`, the
// pages already in memory are also regrouped into large pages before the call returns (a
// one-time copy, for arrays that are read for long afterwards). Arrays under 4 MiB are left
// alone.
void advise_huge_pages(const void* data, size_t bytes, bool now);

}  // namespace nyvalo::base

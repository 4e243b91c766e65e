// The memory a whole-file NBM3 decode holds stays within a small multiple of the file, whatever
// counts the file declares. Every allocation of this test binary is counted (operator new is
// replaced below) and, while a decode runs, one that would pass the cap throws std::bad_alloc.
#include "index/sparse/bm25_nbm3.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "index/sparse/le_bytes.h"
#include "nbm3_fixtures.h"

namespace {

// Bytes held through operator new, and the most a capped stretch may hold above where it began.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_limit{INT64_MAX};
std::atomic<int64_t> g_peak{0};

void* counted_alloc(size_t size, size_t align, bool nothrow) {
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                               : std::malloc(size);
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > g_limit.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(bytes, std::memory_order_relaxed);
    std::free(p);
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size, 0, false); }
void* operator new[](size_t size) { return counted_alloc(size, 0, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0, true); }
void* operator new(size_t size, std::align_val_t align) { return counted_alloc(size, static_cast<size_t>(align), false); }
void* operator new[](size_t size, std::align_val_t align) { return counted_alloc(size, static_cast<size_t>(align), false); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<size_t>(align), true);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_alloc(size, static_cast<size_t>(align), true);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace nyvalo::index::sparse {
namespace {

using testing::Posting;
using testing::snapshot_of;

// Runs `decode` with at most `cap` bytes more held than at its start; answers the most it held
// above that start, or -1 when an allocation passed the cap (std::bad_alloc met the caller).
template <class Decode>
int64_t held_while(int64_t cap, Decode&& decode) {
  const int64_t start = g_live.load();
  g_peak.store(start);
  g_limit.store(start + cap);
  bool passed = false;
  try {
    decode();
  } catch (const std::bad_alloc&) {
    passed = true;
  }
  g_limit.store(INT64_MAX);
  return passed ? -1 : g_peak.load() - start;
}

// A checked (version 3) image whose dictionary points `terms` more entries at one record of
// `postings` ids `gap` apart: the ids span far more than the postings area holds, and the
// postings the dictionary announces (terms x postings) grow with the square of the file.
std::vector<uint8_t> shared_record_image(uint32_t terms, uint32_t postings, uint64_t gap) {
  std::map<std::string, std::vector<Posting>> lists;
  for (uint32_t i = 0; i < postings; ++i) lists["big"].push_back({uint64_t{i} * gap, 1});
  for (uint32_t t = 0; t < terms; ++t) {
    std::string term = "t";
    term += std::to_string(t);
    lists[term] = {{0, 1}};
  }
  std::vector<uint8_t> image = encode_nbm3(snapshot_of(lists, postings, 1.0f)).value();
  const Bm25Nbm3Meta meta = Bm25Nbm3Meta::parse(image).value();
  const Nbm3DictEntry* big = nullptr;
  for (const Nbm3DictEntry& entry : meta.entries) {
    if (entry.term(image) == "big") big = &entry;
  }
  for (const Nbm3DictEntry& entry : meta.entries) {
    const uint64_t fields = entry.term_offset + entry.term_len;
    std::memcpy(image.data() + fields, &big->doc_freq, 4);
    std::memcpy(image.data() + fields + 4, &big->postings_offset, 4);
    std::memcpy(image.data() + fields + 8, &big->postings_len, 4);
  }
  image.resize(image.size() - kNbm3ChecksumBytes);
  le::append<uint64_t>(image, base::checksum64(image));
  return image;
}

TEST(Nbm3DecodeMemoryTest, ADictionaryOfSharedRecordsIsRefusedWithinMemoryOfTheFileSize) {
  const std::vector<uint8_t> image = shared_record_image(20000, 1000, 30000);
  const int64_t cap = 32 * static_cast<int64_t>(image.size());
  Result<Bm25Index> index = Err("not run");
  EXPECT_GE(held_while(cap, [&] { index = index_from_nbm3(image); }), 0) << "the decode passed " << cap << " bytes";
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message, "NBM3 postings records overlap");

  Result<Bm25Snapshot> snapshot = Err("not run");
  EXPECT_GE(held_while(cap, [&] { snapshot = snapshot_from_nbm3(image); }), 0);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().message, "NBM3 postings records overlap");
}

}  // namespace
}  // namespace nyvalo::index::sparse

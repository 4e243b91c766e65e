#include "index/dense/row_block.h"

#include "base/huge_pages.h"

namespace nyvalo::index::dense {

std::shared_ptr<RowBlock> RowBlock::allocate(size_t floats, bool large_pages_now) {
  std::shared_ptr<RowBlock> block(new RowBlock());
  const size_t bytes = floats * sizeof(float);
  // A block of nearly a large page or more (an arena chunk) gets whole large pages of its own.
  if (bytes >= base::kLargePageBytes - base::kLargePageBytes / 8) {
    if (void* mapped = base::map_large_pages(bytes, large_pages_now)) {
      block->data_ = static_cast<float*>(mapped);
      block->capacity_ = floats;
      block->mapped_ = true;
      return block;
    }
  }
  block->owned_.resize(floats);
  block->data_ = block->owned_.data();
  block->capacity_ = floats;
  return block;
}

std::shared_ptr<RowBlock> RowBlock::adopt(std::vector<float> values) {
  std::shared_ptr<RowBlock> block(new RowBlock());
  block->owned_ = std::move(values);
  block->data_ = block->owned_.data();
  block->capacity_ = block->owned_.size();
  return block;
}

std::shared_ptr<RowBlock> RowBlock::borrow(const float* data, size_t floats, std::shared_ptr<const void> keeper) {
  std::shared_ptr<RowBlock> block(new RowBlock());
  block->keeper_ = std::move(keeper);
  // Never written: the block hands out a mutable pointer only to its arena's writers, which
  // never hold a borrowed block.
  block->data_ = const_cast<float*>(data);
  block->capacity_ = floats;
  return block;
}

RowBlock::~RowBlock() {
  if (mapped_) base::unmap_large_pages(data_, capacity_ * sizeof(float));
}

void RowBlock::advise_large_pages(bool now) const {
  if (!mapped_ && !keeper_) base::advise_huge_pages(data_, capacity_ * sizeof(float), now);
}

void RowBlock::advise_large_pages_after_fill() const {
  if (mapped_) base::advise_huge_pages(data_, capacity_ * sizeof(float), false);
}

GraphRows GraphRows::contiguous(std::vector<float> values, size_t dim) {
  GraphRows out;
  const size_t n = dim == 0 ? 0 : values.size() / dim;
  std::shared_ptr<const RowBlock> block = RowBlock::adopt(std::move(values));
  out.rows.resize(n);
  for (size_t k = 0; k < n; ++k) out.rows[k] = block->data() + k * dim;
  out.blocks.push_back(std::move(block));
  return out;
}

}  // namespace nyvalo::index::dense

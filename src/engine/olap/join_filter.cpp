#include "engine/olap/join_filter.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace nyvalo::engine::olap {

namespace {

// Dictionary codes tested per task; a statement with one task tests on the calling thread.
constexpr size_t kCodesPerTask = 16384;

}  // namespace

Result<JoinFilter> JoinFilter::make(const OlapSource& source, const sql::JoinClause& join) {
  JoinFilter filter;
  NYVALO_ASSIGN_OR_RETURN(filter.keys_, read_join_keys(source, join.table, join.right_column));
  filter.left_column_ = join.left_column;
  return filter;
}

std::vector<JoinPart> JoinFilter::parts(std::span<const ColumnScan> scans, size_t left_slot,
                                        std::span<const uint8_t> whole) const {
  std::vector<JoinPart> out(scans.size());
  // Work items: fixed code ranges of each dictionary tested whole, so the split does not depend
  // on the thread count.
  struct Range {
    size_t part, begin, end;
  };
  std::vector<Range> ranges;
  for (size_t p = 0; p < scans.size(); ++p) {
    JoinPart& part = out[p];
    part.keys_ = &keys_;
    part.column_ = scans[p].columns[left_slot];
    part.codes_ = part.column_->rows.data();
    part.pass_.assign(part.column_->size() + 1, 0);
    if (!whole.empty() && whole[p] == 0) continue;
    if (keys_.empty()) continue;
    for (size_t begin = 1; begin <= part.column_->size(); begin += kCodesPerTask) {
      ranges.push_back({p, begin, std::min(part.column_->size() + 1, begin + kCodesPerTask)});
    }
  }
  const auto test = [&](size_t r) {
    JoinPart& part = out[ranges[r].part];
    for (size_t code = ranges[r].begin; code < ranges[r].end; ++code) {
      part.pass_[code] = keys_.contains(part.column_->value(static_cast<uint32_t>(code))) ? 1 : 0;
    }
  };
  if (ranges.size() == 1) {
    test(0);
  } else if (ranges.size() > 1) {
    tbb::task_arena arena;
    arena.execute([&] { tbb::parallel_for(size_t{0}, ranges.size(), test); });
  }
  return out;
}

}  // namespace nyvalo::engine::olap

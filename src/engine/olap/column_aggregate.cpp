#include "engine/olap/column_aggregate.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <unordered_map>

#include "engine/olap/column_filter.h"

namespace nyvalo::engine::olap {

namespace {

constexpr size_t kChunkRows = 65536;
constexpr uint64_t kDenseGroups = 4096;  // below this many key tuples a chunk indexes them directly
constexpr std::string_view kNoValue = "_null";
constexpr std::string_view kAllKey = "_all";

// The number each dictionary value of an aggregate's column contributes (code 0 none).
struct ArgNumbers {
  const uint32_t* codes = nullptr;  // null for COUNT
  std::vector<double> number;
  std::vector<uint8_t> has;
};

// The groups of one chunk of slots, by key tuple in first-seen order.
struct ChunkGroups {
  std::vector<uint64_t> keys;
  std::vector<Accumulator> accumulators;
  std::vector<int32_t> dense;  // key tuple -> group, -1 none (dense key space)
  std::unordered_map<uint64_t, uint32_t> sparse;

  uint32_t group_of(uint64_t key, size_t width) {
    if (!dense.empty()) {
      int32_t& entry = dense[key];
      if (entry < 0) entry = static_cast<int32_t>(add(key, width));
      return static_cast<uint32_t>(entry);
    }
    const auto [it, inserted] = sparse.try_emplace(key, 0);
    if (inserted) it->second = add(key, width);
    return it->second;
  }

 private:
  uint32_t add(uint64_t key, size_t width) {
    keys.push_back(key);
    accumulators.resize(accumulators.size() + width);
    return static_cast<uint32_t>(keys.size() - 1);
  }
};

bool columns_can_answer(const Program& program) {
  if (program.allowed != nullptr || program.id_slot || program.needs_id_text) return false;
  for (const KeyPart& part : program.key_parts) {
    if (part.is_id || part.expr) return false;
  }
  for (const AggArg& arg : program.args) {
    if (arg.kind != sql::AggFunc::Count && arg.expr && !arg.field) return false;
  }
  return true;
}

}  // namespace

std::optional<Result<GroupTable>> aggregate_columns(const OlapSource& engine, const std::string& table,
                                                    const Program& program) {
  if (!engine.column_scan || !columns_can_answer(program)) return std::nullopt;
  Result<std::optional<ColumnScan>> scanned = engine.column_scan(table, program.slots.names);
  if (!scanned) return Result<GroupTable>(Err(std::move(scanned).error()));
  if (!*scanned) return std::nullopt;
  const ColumnScan& scan = **scanned;
  const size_t slot_count = program.slots.names.size();

  std::optional<ColumnFilter> filter;
  if (program.where) {
    filter = ColumnFilter::compile(*program.where, scan.columns, slot_count, program.now_ms);
    if (!filter) return std::nullopt;
  }
  // Key tuples in mixed radix over the GROUP BY columns' code ranges.
  std::vector<const uint32_t*> key_codes;
  std::vector<uint64_t> radix;
  uint64_t tuples = 1;
  for (const KeyPart& part : program.key_parts) {
    const index::TextColumn& column = *scan.columns[part.slot];
    const uint64_t range = column.values.size() + 1;
    if (__builtin_mul_overflow(tuples, range, &tuples)) return std::nullopt;
    key_codes.push_back(column.rows.data());
    radix.push_back(range);
  }
  const size_t width = program.args.size();
  std::vector<ArgNumbers> numbers(width);
  for (size_t i = 0; i < width; ++i) {
    const AggArg& arg = program.args[i];
    if (arg.kind == sql::AggFunc::Count || !arg.expr) continue;
    const index::TextColumn& column = *scan.columns[arg.expr->slot];
    ArgNumbers& out = numbers[i];
    out.codes = column.rows.data();
    out.number.assign(column.values.size() + 1, 0.0);
    out.has.assign(column.values.size() + 1, 0);
    for (size_t code = 1; code <= column.values.size(); ++code) {
      if (const auto number = field_number(*arg.expr, column.values[code - 1])) {
        out.number[code] = *number;
        out.has[code] = 1;
      }
    }
  }

  const size_t slots = scan.ids.size();
  const size_t chunks = (slots + kChunkRows - 1) / kChunkRows;
  std::vector<ChunkGroups> partials(chunks);
  const auto run_chunk = [&](size_t chunk) {
    ChunkGroups& groups = partials[chunk];
    if (tuples <= kDenseGroups) groups.dense.assign(tuples, -1);
    uint8_t mask[ColumnFilter::kRun];
    const size_t end = std::min(slots, (chunk + 1) * kChunkRows);
    for (size_t begin = chunk * kChunkRows; begin < end; begin += ColumnFilter::kRun) {
      const size_t count = std::min(ColumnFilter::kRun, end - begin);
      std::copy_n(scan.live.data() + begin, count, mask);
      if (filter) filter->apply(begin, count, mask);
      for (size_t i = 0; i < count; ++i) {
        if (mask[i] == 0) continue;
        const size_t row = begin + i;
        uint64_t key = 0;
        for (size_t k = 0; k < key_codes.size(); ++k) key = key * radix[k] + key_codes[k][row];
        const uint32_t group = groups.group_of(key, width);
        Accumulator* accumulators = groups.accumulators.data() + static_cast<size_t>(group) * width;
        for (size_t a = 0; a < width; ++a) {
          const sql::AggFunc kind = program.args[a].kind;
          if (kind == sql::AggFunc::Count) {
            ++accumulators[a].count;
            continue;
          }
          const ArgNumbers& arg = numbers[a];
          if (arg.codes == nullptr) continue;
          const uint32_t code = arg.codes[row];
          if (arg.has[code] != 0) accumulate(kind, accumulators[a], arg.number[code]);
        }
      }
    }
  };
  if (chunks == 1) {
    run_chunk(0);
  } else if (chunks > 1) {
    tbb::task_arena arena;
    arena.execute([&] { tbb::parallel_for(size_t{0}, chunks, [&](size_t chunk) { run_chunk(chunk); }); });
  }

  // Chunks fold in slot order; then each key tuple is spelled and folded into the table by text.
  ChunkGroups merged;
  if (tuples <= kDenseGroups) merged.dense.assign(tuples, -1);
  for (const ChunkGroups& chunk : partials) {
    for (size_t g = 0; g < chunk.keys.size(); ++g) {
      const uint32_t into = merged.group_of(chunk.keys[g], width);
      for (size_t a = 0; a < width; ++a) {
        merge_accumulator(program.args[a].kind, merged.accumulators[into * width + a], chunk.accumulators[g * width + a]);
      }
    }
  }
  GroupTable table_groups(width);
  std::string key;
  std::vector<uint32_t> parts(key_codes.size());
  for (size_t g = 0; g < merged.keys.size(); ++g) {
    key.clear();
    if (key_codes.empty()) {
      key = kAllKey;
    } else {
      uint64_t tuple = merged.keys[g];
      for (size_t k = key_codes.size(); k-- > 0;) {
        parts[k] = static_cast<uint32_t>(tuple % radix[k]);
        tuple /= radix[k];
      }
      for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) key.push_back('|');
        const index::TextColumn& column = *scan.columns[program.key_parts[k].slot];
        key += parts[k] == 0 ? kNoValue : std::string_view(column.values[parts[k] - 1]);
      }
    }
    const uint32_t into = table_groups.find_or_insert(key);
    const auto to = table_groups.accumulators(into);
    for (size_t a = 0; a < width; ++a) merge_accumulator(program.args[a].kind, to[a], merged.accumulators[g * width + a]);
  }
  return Result<GroupTable>(std::move(table_groups));
}

}  // namespace nyvalo::engine::olap

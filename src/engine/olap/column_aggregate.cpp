/*
 * Answers a grouped aggregate from a table's in-memory column scans, or gives none so the caller
 * can answer it another way. Each scanned part is compiled into a column filter, a mixed-radix key
 * over its GROUP BY codes and a number reading per aggregate argument. Each part's slots are cut
 * into fixed chunks, and every chunk accumulates into its own ChunkGroups on the pool, so tasks
 * share no mutable state. The chunks of each part are then merged in slot order, their key tuples
 * are spelled as text, and the groups are folded into one GroupTable.
 */
#include "engine/olap/column_aggregate.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <unordered_map>

#include "engine/olap/column_filter.h"
#include "engine/olap/column_values.h"
#include "engine/olap/join_filter.h"

namespace nyvalo::engine::olap {

namespace {

// Slots per work item: a part of 150000 slots makes the chunks [0,65536), [65536,131072) and
// [131072,150000).
constexpr size_t kChunkRows = 65536;
constexpr uint64_t kDenseGroups = 4096;  // below this many key tuples a chunk indexes them directly
// Text spelled for code 0, a row with no value, in one key position.
constexpr std::string_view kNoValue = "_null";
// Key text of the single group when there is no GROUP BY.
constexpr std::string_view kAllKey = "_all";

// The number each dictionary value of an aggregate's column contributes (code 0 none).
struct ArgNumbers {
  const uint32_t* codes = nullptr;  // null for COUNT
  // Gives, for each code of the argument's column, whether it read as a number (is_valid) and the
  // number itself (reals).
  const Reading* reading = nullptr;
};

// The groups of one chunk of slots, by key tuple in first-seen order.
struct ChunkGroups {
  // The key tuple of each group; a group's index is its position here.
  std::vector<uint64_t> keys;
  // Holds width accumulators per group: group g's run from g*width to (g+1)*width.
  std::vector<Accumulator> accumulators;
  std::vector<int32_t> dense;  // key tuple -> group, -1 none (dense key space)
  // Used only while dense is empty, that is, when the part has more than kDenseGroups tuples.
  std::unordered_map<uint64_t, uint32_t> sparse;

  // Returns the index of key's group and adds a group with width fresh accumulators on first
  // sight; the dense path relies on key being below dense.size(), which holds because each key is
  // less than the part's tuple count.
  uint32_t group_of(uint64_t key, size_t width) {
    if (!dense.empty()) {
      int32_t& entry = dense[key];
      if (entry < 0) entry = static_cast<int32_t>(add(key, width));
      return static_cast<uint32_t>(entry);
    }
    // The placeholder 0 is replaced only on insertion, so add runs once per new key.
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

// Rejects programs that need row ids, an allowed set, computed GROUP BY parts, or non-COUNT
// arguments over an expression that is not a plain field.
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

// What one part's rows are read with: its filter, its key tuples and the numbers of its values.
struct PartProgram {
  const ColumnScan* scan = nullptr;
  std::optional<ColumnFilter> filter;
  std::vector<const uint32_t*> key_codes;
  // One radix per key column: its value count plus one, since code 0 stands for no value.
  std::vector<uint64_t> radix;
  // The product of the radices, that is, the number of key tuples that can occur.
  uint64_t tuples = 1;
  std::vector<ArgNumbers> numbers;
  const JoinPart* join = nullptr;  // JOIN, the part tested whole
};

// Gives none when the WHERE does not compile to a column filter or the tuple count overflows 64
// bits; either way the whole statement falls back.
std::optional<PartProgram> compile_part(const ColumnScan& scan, const Program& program) {
  PartProgram part;
  part.scan = &scan;
  if (program.where) {
    part.filter = ColumnFilter::compile(*program.where, scan.columns, program.slots.names.size(), program.now_ms);
    if (!part.filter) return std::nullopt;
  }
  // Key tuples in mixed radix over the GROUP BY columns' code ranges.
  for (const KeyPart& key : program.key_parts) {
    const index::TextColumn& column = *scan.columns[key.slot];
    // Two GROUP BY columns with 3 and 5 values give radices 4 and 6, so 24 tuples.
    const uint64_t range = column.size() + 1;
    if (__builtin_mul_overflow(part.tuples, range, &part.tuples)) return std::nullopt;
    part.key_codes.push_back(column.rows.data());
    part.radix.push_back(range);
  }
  part.numbers.resize(program.args.size());
  for (size_t i = 0; i < program.args.size(); ++i) {
    const AggArg& arg = program.args[i];
    // COUNT, and an argument without an expression, keep null codes; run_rows skips the latter.
    if (arg.kind == sql::AggFunc::Count || !arg.expr) continue;
    const index::TextColumn& column = *scan.columns[arg.expr->slot];
    ArgNumbers& out = part.numbers[i];
    out.codes = column.rows.data();
    // Readings are worked out here, once per part, before any chunk runs; run_rows only reads
    // them.
    out.reading = &aggregate_reading(column, *arg.expr);
  }
  return part;
}

// Accumulates the rows of [begin, end) of the part into `groups`.
void run_rows(const PartProgram& part, const Program& program, size_t begin, size_t end, ChunkGroups& groups) {
  const size_t width = program.args.size();
  // Each chunk gets its own direct table of -1 entries when the part has at most 4096 tuples.
  if (part.tuples <= kDenseGroups) groups.dense.assign(part.tuples, -1);
  uint8_t mask[ColumnFilter::kRun];
  for (; begin < end; begin += ColumnFilter::kRun) {
    const size_t count = std::min(ColumnFilter::kRun, end - begin);
    // The mask starts from the live flags, then the filter and the join clear the rows that fail.
    std::copy_n(part.scan->live.data() + begin, count, mask);
    if (part.filter) part.filter->apply(begin, count, mask);
    if (part.join != nullptr) part.join->apply(begin, count, mask);
    for (size_t i = 0; i < count; ++i) {
      if (mask[i] == 0) continue;
      const size_t row = begin + i;
      uint64_t key = 0;
      // Mixed radix: codes (2,3) under radices (4,6) give 2*6+3 = 15.
      for (size_t k = 0; k < part.key_codes.size(); ++k) key = key * part.radix[k] + part.key_codes[k][row];
      const uint32_t group = groups.group_of(key, width);
      Accumulator* accumulators = groups.accumulators.data() + static_cast<size_t>(group) * width;
      for (size_t a = 0; a < width; ++a) {
        const sql::AggFunc kind = program.args[a].kind;
        if (kind == sql::AggFunc::Count) {
          ++accumulators[a].count;
          continue;
        }
        const ArgNumbers& arg = part.numbers[a];
        if (arg.codes == nullptr) continue;
        const uint32_t code = arg.codes[row];
        // Code 0 and values that did not read as numbers are skipped, so they add nothing to
        // non-COUNT aggregates.
        if (code != 0 && arg.reading->is_valid(code)) accumulate(kind, accumulators[a], arg.reading->reals[code]);
      }
    }
  }
}

// Folds the chunks of one part (in order) into `table`, each key tuple spelled as its key text.
void fold_part(const PartProgram& part, const Program& program, std::span<const ChunkGroups> chunks,
               GroupTable& table) {
  const size_t width = program.args.size();
  // Chunks merge in slot order, so the merged groups appear in the order their keys were first
  // seen across the part.
  ChunkGroups merged;
  if (part.tuples <= kDenseGroups) merged.dense.assign(part.tuples, -1);
  for (const ChunkGroups& chunk : chunks) {
    for (size_t g = 0; g < chunk.keys.size(); ++g) {
      const uint32_t into = merged.group_of(chunk.keys[g], width);
      for (size_t a = 0; a < width; ++a) {
        merge_accumulator(program.args[a].kind, merged.accumulators[into * width + a], chunk.accumulators[g * width + a]);
      }
    }
  }
  std::string key;
  std::vector<uint32_t> codes(part.key_codes.size());
  for (size_t g = 0; g < merged.keys.size(); ++g) {
    key.clear();
    if (codes.empty()) {
      key = kAllKey;
    } else {
      uint64_t tuple = merged.keys[g];
      // Decodes digits from the last: 15 under (4,6) gives 15%6=3, then 15/6=2 and 2%4=2, so codes
      // (2,3).
      for (size_t k = codes.size(); k-- > 0;) {
        codes[k] = static_cast<uint32_t>(tuple % part.radix[k]);
        tuple /= part.radix[k];
      }
      for (size_t k = 0; k < codes.size(); ++k) {
        if (k > 0) key.push_back('|');
        const index::TextColumn& column = *part.scan->columns[program.key_parts[k].slot];
        // Values are joined by '|', so tuples from different parts that spell the same text fall
        // into one group.
        key += codes[k] == 0 ? kNoValue : column.value(codes[k]);
      }
    }
    // Merges again, since the table may already hold this key from an earlier part.
    const uint32_t into = table.find_or_insert(key);
    const auto to = table.accumulators(into);
    for (size_t a = 0; a < width; ++a) merge_accumulator(program.args[a].kind, to[a], merged.accumulators[g * width + a]);
  }
}

}  // namespace

std::optional<Result<GroupTable>> aggregate_columns(const OlapSource& engine, const std::string& table,
                                                    const Program& program) {
  if (!engine.column_scan || !columns_can_answer(program)) return std::nullopt;
  Result<std::optional<std::vector<ColumnScan>>> scanned =
      engine.column_scan(table, program.slots.names, program.where ? &*program.where : nullptr);
  // A scan error is passed on as an error result, not as a fallback.
  if (!scanned) return Result<GroupTable>(Err(std::move(scanned).error()));
  if (!*scanned) return std::nullopt;
  const std::vector<ColumnScan>& scans = **scanned;
  std::vector<PartProgram> parts;
  for (const ColumnScan& scan : scans) {
    std::optional<PartProgram> part = compile_part(scan, program);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  std::vector<JoinPart> join_parts;
  if (program.join) {
    // One JoinPart per scan; the vector is not resized afterwards, so the pointers taken into it
    // stay valid.
    join_parts = program.join->parts(scans, *program.join_slot);
    for (size_t p = 0; p < parts.size(); ++p) parts[p].join = &join_parts[p];
  }
  // Work items: fixed-size chunks of each part, so the split does not depend on the thread count.
  struct Chunk {
    size_t part, begin, end;
  };
  std::vector<Chunk> chunks;
  // first_chunk[p] is the index of part p's first chunk and the last entry is the total, so part
  // p's chunks are [first_chunk[p], first_chunk[p+1]); a part with no slots gets an empty span.
  std::vector<size_t> first_chunk(parts.size() + 1);
  for (size_t p = 0; p < parts.size(); ++p) {
    first_chunk[p] = chunks.size();
    const size_t slots = parts[p].scan->ids.size();
    for (size_t begin = 0; begin < slots; begin += kChunkRows) {
      chunks.push_back({p, begin, std::min(slots, begin + kChunkRows)});
    }
  }
  first_chunk[parts.size()] = chunks.size();
  // One partial per chunk, and each is written only by its own task.
  std::vector<ChunkGroups> partials(chunks.size());
  const auto run_chunk = [&](size_t c) {
    run_rows(parts[chunks[c].part], program, chunks[c].begin, chunks[c].end, partials[c]);
  };
  // A single chunk runs inline; with no chunks nothing runs and the table stays empty.
  if (chunks.size() == 1) {
    run_chunk(0);
  } else if (chunks.size() > 1) {
    tbb::task_arena arena;
    arena.execute([&] { tbb::parallel_for(size_t{0}, chunks.size(), [&](size_t c) { run_chunk(c); }); });
  }
  GroupTable groups(program.args.size());
  // Parts fold in scan order, which keeps the table's insertion order the same on every run.
  for (size_t p = 0; p < parts.size(); ++p) {
    fold_part(parts[p], program,
              std::span<const ChunkGroups>(partials).subspan(first_chunk[p], first_chunk[p + 1] - first_chunk[p]),
              groups);
  }
  return Result<GroupTable>(std::move(groups));
}

}  // namespace nyvalo::engine::olap

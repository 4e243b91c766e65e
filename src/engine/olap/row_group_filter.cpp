#include "engine/olap/row_group_filter.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "storage/columnar/value_codec.h"

namespace nyvalo::engine::olap {

namespace {

using metadata_filter::CompiledPredicate;
using metadata_filter::PreparedLiteral;
using storage::columnar::ChunkStats;

// The recorded range of a leaf's column in the row group, when every row's value is its typed
// cell (an empty cell is then a missing field, which fails every test).
struct ColumnRange {
  core::ColumnType type = core::ColumnType::Text;
  const ChunkStats* stats = nullptr;
};

// Whether a date's day number reads back from the text the segment reader prints for it.
bool date_reads_back(int64_t days) {
  if (days < INT32_MIN || days > INT32_MAX) return false;
  const metadata_filter::TypedKey key =
      metadata_filter::typed_key(core::ColumnType::Date, storage::columnar::metadata_codec::format_date_days(static_cast<int32_t>(days)));
  return key.ok && key.integer == days;
}

std::optional<ColumnRange> range_of(const CompiledPredicate& p, std::span<const std::string> slot_names,
                                    const SegmentLayout& layout, size_t group) {
  if (p.slot >= slot_names.size()) return std::nullopt;
  const SegmentLayout::TypedLeaf* leaf = layout.typed_leaf(slot_names[p.slot]);
  if (leaf == nullptr || static_cast<size_t>(leaf->leaf) >= layout.groups[group].leaves.size()) return std::nullopt;
  const ChunkStats& stats = layout.groups[group].leaves[static_cast<size_t>(leaf->leaf)];
  // The predicate must compare the way the typed column stores: by the type, or TEXT by bytes.
  switch (leaf->type) {
    case core::ColumnType::Int:
    case core::ColumnType::Date:
      if (p.type != leaf->type || stats.kind != ChunkStats::Kind::kInteger) return std::nullopt;
      if (leaf->type == core::ColumnType::Date &&
          (!date_reads_back(stats.low_integer) || !date_reads_back(stats.high_integer))) {
        return std::nullopt;
      }
      break;
    case core::ColumnType::Float:
      if (p.type != leaf->type || stats.kind != ChunkStats::Kind::kReal) return std::nullopt;
      break;
    case core::ColumnType::Text:
      if (p.type || stats.kind != ChunkStats::Kind::kBytes) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  // Empty cells fall back to metadata_json: only a row group whose metadata_json is empty, or
  // (for numbers, whose cells are never unreadable) that has no empty cell, has all values typed.
  const bool all_typed = layout.json_empty(group) || (leaf->type != core::ColumnType::Text && stats.nulls == 0);
  if (!all_typed) return std::nullopt;
  return ColumnRange{leaf->type, &stats};
}

// A literal's position against the range: whether some value v in [low, high] may satisfy the
// ordering the test asks of (v against the literal).
struct Bounds {
  // -1: every value is below the literal, +1: every value above; 0: the literal lies within.
  int low_side = 0;   // the sign of (low - literal)
  int high_side = 0;  // the sign of (high - literal)
};

template <class T>
int sign_of(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// The bounds of the range against one literal; none when the literal is not compared by the
// type's order (the row test may then take another way).
std::optional<Bounds> bounds_of(const ColumnRange& range, const PreparedLiteral& literal) {
  const ChunkStats& s = *range.stats;
  switch (range.type) {
    case core::ColumnType::Int:
    case core::ColumnType::Date:
      if (!literal.typed_ok) return std::nullopt;
      return Bounds{sign_of(s.low_integer, literal.typed_int), sign_of(s.high_integer, literal.typed_int)};
    case core::ColumnType::Float:
      if (!literal.typed_ok) return std::nullopt;
      return Bounds{sign_of(s.low_real, literal.typed_float), sign_of(s.high_real, literal.typed_float)};
    case core::ColumnType::Text:
      // A literal that reads as a number may equal a stored number of other bytes.
      if (literal.number && !std::isnan(*literal.number)) return std::nullopt;
      return Bounds{sign_of(std::string_view(s.low_bytes), std::string_view(literal.text)),
                    sign_of(std::string_view(s.high_bytes), std::string_view(literal.text))};
    default: return std::nullopt;
  }
}

bool may_equal(const std::optional<Bounds>& b) { return !b || (b->low_side <= 0 && b->high_side >= 0); }

bool leaf_may_pass(const CompiledPredicate& p, const ColumnRange& range) {
  using K = CompiledPredicate::Kind;
  const bool text = range.type == core::ColumnType::Text;
  switch (p.kind) {
    case K::Compare: {
      if (p.op == sql::CompareOp::NotEq || (text && p.op != sql::CompareOp::Eq)) return true;
      const std::optional<Bounds> b = bounds_of(range, p.literals.front());
      if (!b) return true;
      switch (p.op) {
        case sql::CompareOp::Eq: return may_equal(b);
        case sql::CompareOp::Lt: return b->low_side < 0;
        case sql::CompareOp::LtEq: return b->low_side <= 0;
        case sql::CompareOp::Gt: return b->high_side > 0;
        case sql::CompareOp::GtEq: return b->high_side >= 0;
        case sql::CompareOp::NotEq: return true;
      }
      return true;
    }
    case K::In:
      for (const PreparedLiteral& literal : p.literals) {
        if (may_equal(bounds_of(range, literal))) return true;
      }
      return false;
    case K::Between: {
      if (p.negated || text || p.literals.size() != 2) return true;
      const std::optional<Bounds> low = bounds_of(range, p.literals[0]);
      const std::optional<Bounds> high = bounds_of(range, p.literals[1]);
      if (!low || !high) return true;
      return low->high_side >= 0 && high->low_side <= 0;
    }
    default: return true;
  }
}

}  // namespace

bool row_group_may_pass(const CompiledPredicate& predicate, std::span<const std::string> slot_names,
                        const SegmentLayout& layout, size_t group) {
  using K = CompiledPredicate::Kind;
  if (group >= layout.groups.size()) return true;
  switch (predicate.kind) {
    case K::And:
      for (const CompiledPredicate& member : predicate.members) {
        if (!row_group_may_pass(member, slot_names, layout, group)) return false;
      }
      return true;
    case K::Or:
      for (const CompiledPredicate& member : predicate.members) {
        if (row_group_may_pass(member, slot_names, layout, group)) return true;
      }
      return predicate.members.empty();
    case K::Compare:
    case K::In:
    case K::Between: {
      const std::optional<ColumnRange> range = range_of(predicate, slot_names, layout, group);
      return !range || leaf_may_pass(predicate, *range);
    }
    default: return true;
  }
}

}  // namespace nyvalo::engine::olap

/*
 * Compiles a row predicate into a tree of masks over dictionary codes and applies it to runs of
 * rows. compile_node mirrors the predicate's AND/OR structure, and each leaf becomes a pass table
 * indexed by code of its column. Code 0 is decided by the row predicate with every field missing,
 * LIKE is decided code by code, and comparisons, IN and BETWEEN go through typed_pass in one loop
 * where the literals read. Codes whose value does not read are then redone by the row leaf. apply
 * walks the tree over at most kRun rows, ANDing leaf tables into the mask and OR-ing member
 * results on copies.
 */
#include "engine/olap/column_filter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/olap/column_values.h"

namespace nyvalo::engine::olap {

namespace {

using metadata_filter::CompiledPredicate;
using metadata_filter::PreparedLiteral;

// pass[c] for codes 1..n of a comparison, IN or BETWEEN by the typed values v (indexed by code)
// against literals x: exactly the leaf's verdict wherever both sides read.
template <class T>
void typed_pass(const CompiledPredicate& p, const T* v, std::span<const T> x, size_t n, uint8_t* pass) {
  using K = CompiledPredicate::Kind;
  // Writes only codes 1..n; pass[0] is set by compile_node.
  const auto fill = [&](auto&& test) {
    for (size_t c = 1; c <= n; ++c) pass[c] = test(v[c]) ? 1 : 0;
  };
  if (p.kind == K::Between) {
    const T low = x[0];
    const T high = x[1];
    const bool negated = p.negated;
    // negated flips the range test: NOT BETWEEN 1 AND 5 passes 7 and fails 3.
    fill([&](T value) { return (low <= value && value <= high) != negated; });
    return;
  }
  if (p.kind == K::In) {
    // A code passes when it equals any literal: value 3 against (1,3) sets pass to 1.
    std::fill_n(pass + 1, n, uint8_t{0});
    for (const T literal : x) {
      for (size_t c = 1; c <= n; ++c) pass[c] |= v[c] == literal ? 1 : 0;
    }
    return;
  }
  const T literal = x[0];
  switch (p.op) {
    case sql::CompareOp::Eq: fill([&](T value) { return value == literal; }); break;
    case sql::CompareOp::NotEq: fill([&](T value) { return value != literal; }); break;
    case sql::CompareOp::Lt: fill([&](T value) { return value < literal; }); break;
    case sql::CompareOp::LtEq: fill([&](T value) { return value <= literal; }); break;
    case sql::CompareOp::Gt: fill([&](T value) { return value > literal; }); break;
    case sql::CompareOp::GtEq: fill([&](T value) { return value >= literal; }); break;
  }
}

// Fills pass[1..n] by typed_pass when every literal of the leaf reads (under the column's type
// when `by_type`, else as a number other than NaN); false when one does not.
bool fast_leaf(const CompiledPredicate& p, bool by_type, const Reading& reading, size_t n, uint8_t* pass) {
  // Integers are compared only when the typed reading filled its integer array; a float type
  // compares reals.
  const bool integers = by_type && !reading.integers.empty();
  std::vector<int64_t> ints;
  std::vector<double> reals;
  for (const PreparedLiteral& lit : p.literals) {
    if (by_type) {
      // A literal that does not read under the type sends every code to the leaf itself.
      if (!lit.typed_ok) return false;
      ints.push_back(lit.typed_int);
      reals.push_back(lit.typed_float);
    } else {
      // Without a type, a literal that is not a number, or is NaN, also falls back to the per-code
      // leaf.
      if (!lit.number || std::isnan(*lit.number)) return false;
      reals.push_back(*lit.number);
    }
  }
  if (integers) {
    typed_pass<int64_t>(p, reading.integers.data(), ints, n, pass);
  } else {
    typed_pass<double>(p, reading.reals.data(), reals, n, pass);
  }
  return true;
}

}  // namespace

std::optional<ColumnFilter> ColumnFilter::compile(const metadata_filter::CompiledPredicate& predicate,
                                                  std::span<const index::TextColumn* const> slot_columns,
                                                  size_t slot_count, int64_t now_ms) {
  // Scratch row of field values, one per slot, handed to the row predicate to decide each code.
  std::vector<std::optional<std::string_view>> fields(slot_count);
  std::optional<Node> root = compile_node(predicate, slot_columns, fields, now_ms);
  if (!root) return std::nullopt;
  ColumnFilter filter;
  filter.root_ = std::move(*root);
  return filter;
}

std::optional<ColumnFilter::Node> ColumnFilter::compile_node(
    const metadata_filter::CompiledPredicate& predicate, std::span<const index::TextColumn* const> slot_columns,
    std::vector<std::optional<std::string_view>>& fields, int64_t now_ms) {
  using K = metadata_filter::CompiledPredicate::Kind;
  Node node;
  if (predicate.kind == K::And || predicate.kind == K::Or) {
    node.kind = predicate.kind == K::And ? Node::Kind::And : Node::Kind::Or;
    for (const auto& member : predicate.members) {
      std::optional<Node> compiled = compile_node(member, slot_columns, fields, now_ms);
      // One member that cannot compile makes the whole filter uncompilable.
      if (!compiled) return std::nullopt;
      node.members.push_back(std::move(*compiled));
    }
    return node;
  }
  // Function comparisons read more than one field; slots without a column cannot be decided by
  // code.
  if (predicate.kind == K::FuncCompare || predicate.slot >= slot_columns.size() ||
      slot_columns[predicate.slot] == nullptr) {
    return std::nullopt;
  }
  const index::TextColumn& column = *slot_columns[predicate.slot];
  const auto values = static_cast<uint32_t>(column.size());
  node.codes = column.rows.data();
  // One entry per code plus entry 0 for rows with no value.
  node.pass.resize(size_t{values} + 1);
  std::fill(fields.begin(), fields.end(), std::nullopt);
  // With all fields cleared, the leaf is asked how it treats a missing value.
  node.pass[0] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
  if (predicate.kind == K::Like) {
    for (uint32_t code = 1; code <= values; ++code) {
      fields[predicate.slot] = column.value(code);
      // Each code's text is put in the leaf's slot, and the slot is cleared afterwards so later
      // leaves start from a missing value.
      node.pass[code] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
    }
    fields[predicate.slot] = std::nullopt;
    return node;
  }
  // Comparisons, IN and BETWEEN read each value's typed value (under a declared type) or number
  // once per column. Values that read against literals that read too compare in one loop over
  // the codes; every other code is decided by the leaf itself. A stored value's number counts
  // only against a literal that reads as a number other than NaN, so without one it is not read.
  const Reading* typed = predicate.type && !metadata_filter::text_like(*predicate.type)
                             ? &typed_reading(column, *predicate.type)
                             : nullptr;
  const bool numbers_count = std::any_of(predicate.literals.begin(), predicate.literals.end(),
                                         [](const PreparedLiteral& lit) { return lit.number && !std::isnan(*lit.number); });
  const Reading* number = numbers_count ? &number_reading(column) : nullptr;
  const Reading* fast = typed != nullptr ? typed : number;
  std::vector<uint32_t> others;
  // If typed_pass did not run, every code is decided by the leaf itself.
  if (fast == nullptr || !fast_leaf(predicate, typed != nullptr, *fast, values, node.pass.data())) {
    others.resize(values);
    std::iota(others.begin(), others.end(), uint32_t{1});
  } else if (!fast->all_valid || typed == nullptr) {
    for (uint32_t code = 1; code <= values; ++code) {
      if (!fast->is_valid(code) || (typed == nullptr && std::isnan(fast->reals[code]))) others.push_back(code);
    }
  }
  for (const uint32_t code : others) {
    // The leaf sees the text plus whichever number and typed value read for this code.
    node.pass[code] = metadata_filter::leaf_matches_read(predicate, read_value(column, code, number, typed)) ? 1 : 0;
  }
  return node;
}

void ColumnFilter::apply(size_t begin, size_t count, uint8_t* mask) const { apply_node(root_, begin, count, mask); }

void ColumnFilter::apply_node(const Node& node, size_t begin, size_t count, uint8_t* mask) {
  switch (node.kind) {
    case Node::Kind::Leaf: {
      const uint32_t* codes = node.codes + begin;
      const uint8_t* pass = node.pass.data();
      // A leaf is one table lookup per row; ANDing it in keeps rows that are already cleared
      // cleared.
      for (size_t i = 0; i < count; ++i) mask[i] &= pass[codes[i]];
      return;
    }
    case Node::Kind::And:
      // AND applies each member to the same mask in turn.
      for (const Node& member : node.members) apply_node(member, begin, count, mask);
      return;
    // Each member runs on a copy of the mask and the results are ORed, then ANDed back. If member
    // A fails a row and B passes it, the row stays set unless the incoming mask had already
    // cleared it.
    case Node::Kind::Or: {
      uint8_t any[kRun];
      uint8_t one[kRun];
      std::fill_n(any, count, uint8_t{0});
      for (const Node& member : node.members) {
        std::copy_n(mask, count, one);
        apply_node(member, begin, count, one);
        for (size_t i = 0; i < count; ++i) any[i] |= one[i];
      }
      for (size_t i = 0; i < count; ++i) mask[i] &= any[i];
      return;
    }
  }
}

}  // namespace nyvalo::engine::olap

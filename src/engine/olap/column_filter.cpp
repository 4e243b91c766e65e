#include "engine/olap/column_filter.h"

#include <algorithm>

#include "engine/olap/column_values.h"

namespace nyvalo::engine::olap {

std::optional<ColumnFilter> ColumnFilter::compile(const metadata_filter::CompiledPredicate& predicate,
                                                  std::span<const index::TextColumn* const> slot_columns,
                                                  size_t slot_count, int64_t now_ms) {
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
      if (!compiled) return std::nullopt;
      node.members.push_back(std::move(*compiled));
    }
    return node;
  }
  if (predicate.kind == K::FuncCompare || predicate.slot >= slot_columns.size() ||
      slot_columns[predicate.slot] == nullptr) {
    return std::nullopt;
  }
  const index::TextColumn& column = *slot_columns[predicate.slot];
  const auto values = static_cast<uint32_t>(column.size());
  node.codes = column.rows.data();
  node.pass.resize(size_t{values} + 1);
  std::fill(fields.begin(), fields.end(), std::nullopt);
  node.pass[0] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
  if (predicate.kind == K::Like) {
    for (uint32_t code = 1; code <= values; ++code) {
      fields[predicate.slot] = column.value(code);
      node.pass[code] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
    }
    fields[predicate.slot] = std::nullopt;
    return node;
  }
  // Comparisons, IN and BETWEEN read each value's number and typed value once per column.
  const Reading& number = number_reading(column);
  const Reading* typed = predicate.type && !metadata_filter::text_like(*predicate.type)
                             ? &typed_reading(column, *predicate.type)
                             : nullptr;
  for (uint32_t code = 1; code <= values; ++code) {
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
      for (size_t i = 0; i < count; ++i) mask[i] &= pass[codes[i]];
      return;
    }
    case Node::Kind::And:
      for (const Node& member : node.members) apply_node(member, begin, count, mask);
      return;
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

#include "engine/olap/column_filter.h"

#include <algorithm>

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
  node.codes = column.rows.data();
  node.pass.resize(column.values.size() + 1);
  std::fill(fields.begin(), fields.end(), std::nullopt);
  node.pass[0] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
  for (size_t code = 1; code <= column.values.size(); ++code) {
    fields[predicate.slot] = std::string_view(column.values[code - 1]);
    node.pass[code] = metadata_filter::predicate_matches(predicate, fields, now_ms) ? 1 : 0;
  }
  fields[predicate.slot] = std::nullopt;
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

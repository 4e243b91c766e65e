// NBRT term route: one table-wide file mapping every term to the ascending segment numbers whose
// lexicon holds it, so a query opens only the segments that may match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nyvalo::index::sparse {

// One route row: a term and the segments (ascending, distinct) whose lexicon holds it.
struct RouteTermEntry {
  std::string term;
  std::vector<uint32_t> segments;

  bool operator==(const RouteTermEntry&) const = default;
};

// Merges per-segment term lists (segment number, terms) into route rows in ascending term order;
// repeated segments and repeated terms inside one lexicon count once. Consumes its input.
std::vector<RouteTermEntry> merge_lexicons_into_route(
    std::vector<std::pair<uint32_t, std::vector<std::string>>> lexicons);

// Image: "NBRT", version 1, three zero bytes, u32 entry count, then per entry a u16 term length,
// the term bytes (at most 65535), a u32 segment count and the u32 segment numbers.
std::vector<uint8_t> encode_route(const std::vector<RouteTermEntry>& entries);

// Encodes and writes the route through "<path minus last extension>.route.tmp" and a rename.
Status write_route_file(const std::filesystem::path& path, const std::vector<RouteTermEntry>& entries);

// Opened route image; borrows the bytes, which must outlive the view. Opening reads only the
// header; damage inside the entries makes the lookups that reach it answer none.
struct Bm25RouteView {
  std::string_view bytes;
  uint64_t entries_start = 12;
  uint32_t term_count = 0;
  // Offsets of the entries that could be walked, filled by index_entries(); empty otherwise.
  std::vector<uint64_t> entry_offsets;
  bool indexed = false;

  static Result<Bm25RouteView> open(std::span<const uint8_t> image);

  // Walks the entries once and keeps their offsets, so later lookups probe in O(log n) entries.
  // Optional: answers are the same with or without it. Call before sharing the view.
  void index_entries();

  // The segment list of `term`, or none when it is absent or its lookup meets damaged bytes.
  std::optional<std::vector<uint32_t>> find_term(std::string_view term) const;

  // Union of the segment lists of the given terms, ascending.
  std::vector<uint32_t> segments_for_query(std::span<const std::string> terms) const;
  std::vector<uint32_t> segments_for_query(std::span<const std::string_view> terms) const;
};

}  // namespace nyvalo::index::sparse

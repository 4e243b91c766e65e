/*
 * Builds, writes and searches an NBRT route image that maps each term to the sorted, distinct
 * segment numbers whose lexicons hold it. merge_lexicons_into_route groups per-segment term lists
 * into byte-ordered entries. encode_route lays them out as a 12-byte header (magic, a version
 * byte, three zero bytes, then a 32-bit entry count at offset 8), followed by entries that each
 * hold a 16-bit term length, the term bytes, a 32-bit segment count and the segment numbers.
 * Bm25RouteView reads such an image in place and binary-searches its entries by ordinal.
 */
#include "index/sparse/bm25_route.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/utf8.h"
#include "base/file_io.h"
#include "index/sparse/le_bytes.h"
#include "index/sparse/stored_term.h"

namespace nyvalo::index::sparse {

namespace {

// Offset just past the entry at `offset`, or none when the entry does not fit the image.
std::optional<uint64_t> entry_end(std::string_view image, uint64_t offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  if (!le::fits(image.size(), offset, 2)) return std::nullopt;
  const uint64_t term_length = le::load<uint16_t>(bytes + offset);
  uint64_t pos = offset + 2;
  // The term bytes and the 4-byte count are checked together: a 3-byte term whose entry starts at
  // offset 12 needs bytes 14 through 20.
  if (!le::fits(image.size(), pos, term_length + 4)) return std::nullopt;
  pos += term_length;
  const uint64_t segment_count = le::load<uint32_t>(bytes + pos);
  pos += 4;
  if (!le::fits(image.size(), pos, segment_count * 4)) return std::nullopt;
  return pos + segment_count * 4;
}

// Terms that are absent, or whose lookup meets damaged bytes, add nothing, and no terms give an
// empty list.
template <class Terms>
std::vector<uint32_t> union_of_segments(const Bm25RouteView& view, const Terms& terms) {
  std::vector<uint32_t> result;
  for (const auto& term : terms) {
    const auto segments = view.find_term(term);
    if (!segments) continue;
    result.insert(result.end(), segments->begin(), segments->end());
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

}  // namespace

// Each term's list is sorted and deduplicated, so a segment that repeats a term, or lists arriving
// in any segment order, still give one ascending list per term.
std::vector<RouteTermEntry> merge_lexicons_into_route(
    std::vector<std::pair<uint32_t, std::vector<std::string>>> lexicons) {
  // std::string orders by unsigned bytes, a prefix before its extensions.
  std::map<std::string, std::vector<uint32_t>> by_term;
  for (auto& [segment, terms] : lexicons) {
    for (auto& term : terms) by_term[std::move(term)].push_back(segment);
  }
  lexicons.clear();
  std::vector<RouteTermEntry> entries;
  entries.reserve(by_term.size());
  for (auto& [term, segments] : by_term) {
    std::sort(segments.begin(), segments.end());
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
    entries.push_back({term, std::move(segments)});
  }
  return entries;
}

std::vector<uint8_t> encode_route(const std::vector<RouteTermEntry>& entries) {
  // 12 header bytes plus, per entry, 2 + stored term + 4 + 4 per segment, so the reservation
  // matches the bytes appended.
  size_t total = 12;
  for (const auto& entry : entries) {
    total += 2 + cut_term_on_boundary(entry.term, kMaxStoredTermBytes).size() + 4 + 4 * entry.segments.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  le::append_bytes(out, "NBRT");
  le::append<uint8_t>(out, 1);
  le::append_bytes(out, std::string_view("\0\0\0", 3));
  le::append<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    // Cut with the same limit used for sizing, so the written length equals the bytes that follow
    // it.
    const std::string_view stored = cut_term_on_boundary(entry.term, kMaxStoredTermBytes);
    le::append<uint16_t>(out, static_cast<uint16_t>(stored.size()));
    le::append_bytes(out, stored);
    le::append<uint32_t>(out, static_cast<uint32_t>(entry.segments.size()));
    for (uint32_t segment : entry.segments) le::append<uint32_t>(out, segment);
  }
  return out;
}

Status write_route_file(const std::filesystem::path& path, const std::vector<RouteTermEntry>& entries) {
  const std::vector<uint8_t> image = encode_route(entries);
  return base::write_file_via_temp(path, image, "route.tmp");
}

// The view points into bytes_in, which must outlive it. Only the size and magic are checked;
// damaged entries show up later as failed lookups.
Result<Bm25RouteView> Bm25RouteView::open(std::span<const uint8_t> bytes_in) {
  const std::string_view image(reinterpret_cast<const char*>(bytes_in.data()), bytes_in.size());
  if (image.size() < 12 || image.substr(0, 4) != "NBRT") return Err("invalid NBRT magic");
  Bm25RouteView view;
  view.bytes = image;
  view.term_count = le::load<uint32_t>(reinterpret_cast<const uint8_t*>(image.data()) + 8);
  return view;
}

// Stops at the first entry that does not fit but still marks the view indexed, so find_term treats
// ordinals past that entry as missing.
void Bm25RouteView::index_entries() {
  entry_offsets.clear();
  // Every entry takes at least 6 bytes, so the image bounds the reservation.
  entry_offsets.reserve(std::min<uint64_t>(term_count, bytes.size() / 6));
  uint64_t offset = entries_start;
  for (uint32_t i = 0; i < term_count; ++i) {
    const auto end = entry_end(bytes, offset);
    if (!end) break;
    entry_offsets.push_back(offset);
    offset = *end;
  }
  indexed = true;
}

// Needs the entries in byte order, as merge_lexicons_into_route gives them. Without the index,
// each call walks from the first entry up to the highest ordinal probed; with five entries it
// probes ordinal 2 first.
std::optional<std::vector<uint32_t>> Bm25RouteView::find_term(std::string_view term) const {
  // Offsets of the entries reached so far: the kept index, else walked on demand per lookup.
  std::vector<uint64_t> walked;
  const auto offset_of = [&](uint32_t ordinal) -> std::optional<uint64_t> {
    if (indexed) {
      if (ordinal < entry_offsets.size()) return entry_offsets[ordinal];
      return std::nullopt;  // the index stopped at damaged bytes before this entry
    }
    if (walked.empty()) walked.push_back(entries_start);
    while (walked.size() <= ordinal) {
      const auto end = entry_end(bytes, walked.back());
      if (!end) return std::nullopt;
      walked.push_back(*end);
    }
    return walked[ordinal];
  };

  const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t lo = 0, hi = term_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const auto offset = offset_of(mid);
    if (!offset) return std::nullopt;
    // Confirms the whole entry fits before its length and count are loaded.
    if (!entry_end(bytes, *offset)) return std::nullopt;
    const uint16_t length = le::load<uint16_t>(image + *offset);
    const std::string_view probed = bytes.substr(*offset + 2, length);
    if (!base::utf8::is_valid(probed)) return std::nullopt;
    // Compares as unsigned bytes, the same order as the map in merge_lexicons_into_route.
    const int order = probed.compare(term);
    if (order > 0) {
      hi = mid;
    } else if (order < 0) {
      lo = mid + 1;
    } else {
      const uint64_t counts_at = *offset + 2 + length;
      const uint32_t count = le::load<uint32_t>(image + counts_at);
      std::vector<uint32_t> segments(count);
      // An empty list skips memcpy, because its data pointer may be null.
      if (count > 0) std::memcpy(segments.data(), image + counts_at + 4, size_t{count} * 4);
      return segments;
    }
  }
  return std::nullopt;
}

std::vector<uint32_t> Bm25RouteView::segments_for_query(std::span<const std::string> terms) const {
  return union_of_segments(*this, terms);
}

std::vector<uint32_t> Bm25RouteView::segments_for_query(std::span<const std::string_view> terms) const {
  return union_of_segments(*this, terms);
}

}  // namespace nyvalo::index::sparse

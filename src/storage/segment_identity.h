// What identifies the bytes of a segment file for its manifest entry: the file's size and the
// checksum of its Parquet footer (the schema, the row groups, every column chunk's offsets, sizes
// and statistics), read from the end of the file without touching its pages. A segment written
// for another table or segment, or one whose footer was damaged outside the page checksums,
// disagrees with the entry its own write recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace nyvalo::storage {

struct SegmentMeta;

// The layout of a segment's derived files written with an identity: a BM25 file of NBM3 version 4
// and a lexicon of the "NLX2" layout (their checksum trailers keyed by table and segment). A file
// claiming an older layout under such an entry is damage.
inline constexpr uint32_t kCheckedDerivedLayout = 1;

// The size and footer checksum of one segment file, as its manifest entry records them.
struct SegmentIdentity {
  uint64_t byte_size = 0;
  uint64_t footer_checksum = 0;

  bool operator==(const SegmentIdentity&) const = default;
};

// Reads the file's size and footer (two reads at its end). A file too short for a Parquet footer,
// or one without the closing magic, answers why; an unreadable file the system's text.
Result<SegmentIdentity> read_segment_identity(const std::filesystem::path& path);

// Records the identity in the entry (its byte size and footer checksum) and the checked layout of
// the derived files written with it.
void record_segment_identity(SegmentMeta& meta, const SegmentIdentity& identity);

// Checks the file at `path` against its entry. An entry written before identities were recorded
// (no footer checksum) is not checked here. A disagreement answers "<path>: segment file does not
// match its entry in manifest.json (<what differs>)".
Status check_segment_identity(const std::filesystem::path& path, const SegmentMeta& meta);

}  // namespace nyvalo::storage

// One NBM3 posting block: up to 128 postings stored as a 25-byte header (last id, count, score
// bound, delta width, payload sizes), bit-packed 32-bit id deltas and LEB128 frequency codes.
// Shared by the file encoder/decoder and the in-place search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace nyvalo::index::sparse::nbm3 {

inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint64_t kBlockHeaderBytes = 25;
inline constexpr uint64_t kRecordHeaderBytes = 8;  // u32 n, u32 block_count
inline constexpr uint8_t kMaxWidth = 32;

// A block header as stored, plus where its payload lies in the image. Plain value.
struct BlockHeader {
  uint64_t last_id = 0;
  uint32_t count = 0;
  float block_max = 0.0f;
  uint8_t width = 0;
  uint32_t packed_len = 0;
  uint32_t tf_len = 0;
  uint64_t packed_offset = 0;  // absolute offset of the packed deltas
  uint64_t tf_offset = 0;      // absolute offset of the frequency codes
  uint64_t end_offset = 0;     // offset just past the payload: the next block's header

};

// Where a block at a given offset stands against the image bounds.
enum class BlockFit { kFits, kNoHeader, kNoPayload };

// Reads the header at `offset`; `fit` says whether header and payload lie inside the image.
// The returned header is meaningful only when `fit` is kFits.
BlockHeader read_block_header(std::span<const uint8_t> image, uint64_t offset, BlockFit& fit);

// Why a fitting block could not be decoded.
enum class DecodeFault { kNone, kBadCount, kBadWidth, kShortCodes };

// One decoded block in fixed arrays; owned by the cursor or term that decodes into it.
struct DecodedBlock {
  uint64_t ids[kBlockSize];
  uint32_t tfs[kBlockSize];
  uint32_t count = 0;
};

// Decodes a fitting block in place from the image. Ids are rebuilt backwards from the stored
// 64-bit `last_id`, so ids of 2^32 and above come back exact. Frequencies are code + 1,
// saturating. A count of 0 or above 128, a width above 32, or codes that end before `count`
// postings (or a code that runs past `tf_len`) are faults; `out` is then unspecified.
DecodeFault decode_block(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out);

// The two halves of decode_block, for readers that need a block's frequencies only for some
// blocks: the ids (count and width checked), and the frequencies (count and codes checked).
DecodeFault decode_block_ids(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out);
DecodeFault decode_block_tfs(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out);

// Average document length used by scoring and bounds: `avg_doc_len`, but 1.0 below 1.0 or NaN.
inline float effective_avg_len(float avg_doc_len) { return avg_doc_len >= 1.0f ? avg_doc_len : 1.0f; }

// BM25 term-frequency factor with k1 = 1.2, b = 0.75 and the document length taken as tf.
inline float tf_bound(uint32_t tf, float avg) {
  const float f = static_cast<float>(tf);
  return (f * 2.2f) / (((f * 0.75f) / avg + 0.25f) * 1.2f + f);
}

// A posting's contribution to a document's score: idf × tf × 2.2 / (((tf × 0.75) / A + 0.25) × 1.2 + tf).
inline float term_score(float idf, uint32_t tf, float avg) {
  const float f = static_cast<float>(tf);
  return idf * f * 2.2f / (((f * 0.75f) / avg + 0.25f) * 1.2f + f);
}

// Appends one block of postings (ids ascending) to `out`. `previous_id` is the last id of the
// term's previous block, 0 for its first. Fails when two consecutive ids of the block are
// 2^32 or more apart, which the 32-bit deltas cannot hold.
Status encode_block(std::span<const uint64_t> ids, std::span<const uint32_t> tfs, uint64_t previous_id,
                    float avg, std::vector<uint8_t>& out);

}  // namespace nyvalo::index::sparse::nbm3

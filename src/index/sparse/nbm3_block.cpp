#include "index/sparse/nbm3_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "index/sparse/le_bytes.h"

namespace nyvalo::index::sparse::nbm3 {

namespace {

// Bytes an unpacker may touch past the packed bits of the last delta (one 8-byte load).
constexpr uint64_t kUnpackSlack = 8;
// Largest packed payload a block can need: 128 deltas of 32 bits.
constexpr uint64_t kMaxPackedBytes = kBlockSize * kMaxWidth / 8;

// Unpacks `count` deltas of W bits, LSB-first, eight at a time: eight deltas span exactly W
// bytes, so every load offset and shift inside a group is a constant and there is no branch per
// delta. Whole groups are unpacked (up to 7 deltas past `count` are scratch), so `packed` must
// be readable for the group-rounded span plus 8 bytes; `deltas` must hold 128 entries.
template <unsigned W, size_t... J>
inline void unpack_group(const uint8_t* group, uint32_t* deltas, std::index_sequence<J...>) {
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  ((deltas[J] = static_cast<uint32_t>((le::load<uint64_t>(group + (J * W) / 8) >> ((J * W) % 8)) & kMask)), ...);
}

template <unsigned W>
void unpack_width(const uint8_t* packed, uint32_t count, uint32_t* deltas) {
  if constexpr (W == 0) {
    std::memset(deltas, 0, sizeof(uint32_t) * count);
  } else {
    for (uint32_t group = 0; group * 8 < count; ++group) {
      unpack_group<W>(packed + group * W, deltas + group * 8, std::make_index_sequence<8>{});
    }
  }
}

using UnpackFn = void (*)(const uint8_t*, uint32_t, uint32_t*);

template <size_t... W>
constexpr std::array<UnpackFn, sizeof...(W)> make_unpackers(std::index_sequence<W...>) {
  return {&unpack_width<W>...};
}

constexpr auto kUnpackers = make_unpackers(std::make_index_sequence<kMaxWidth + 1>{});

// Frequency codes: fast path when every code is one byte, else bounded LEB128 decoding.
bool decode_tf_codes(const uint8_t* codes, uint32_t tf_len, uint32_t count, uint32_t* tfs) {
  if (tf_len == count) {
    uint8_t high_bits = 0;
    for (uint32_t i = 0; i < count; ++i) high_bits |= codes[i];
    if ((high_bits & 0x80) == 0) {
      for (uint32_t i = 0; i < count; ++i) tfs[i] = uint32_t{codes[i]} + 1;
      return true;
    }
  }
  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    unsigned shift = 0;
    while (true) {
      if (pos >= tf_len) return false;
      const uint8_t byte = codes[pos++];
      if (shift < 64) value |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    tfs[i] = value >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value + 1);
  }
  return true;
}

void append_varint(std::vector<uint8_t>& out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

BlockHeader read_block_header(std::span<const uint8_t> image, uint64_t offset, BlockFit& fit) {
  BlockHeader header;
  if (!le::fits(image.size(), offset, kBlockHeaderBytes)) {
    fit = BlockFit::kNoHeader;
    return header;
  }
  const uint8_t* p = image.data() + offset;
  header.last_id = le::load<uint64_t>(p);
  header.count = le::load<uint32_t>(p + 8);
  header.block_max = le::load<float>(p + 12);
  header.width = p[16];
  header.packed_len = le::load<uint32_t>(p + 17);
  header.tf_len = le::load<uint32_t>(p + 21);
  header.packed_offset = offset + kBlockHeaderBytes;
  header.tf_offset = header.packed_offset + header.packed_len;
  header.end_offset = header.tf_offset + header.tf_len;
  const uint64_t payload = uint64_t{header.packed_len} + header.tf_len;
  fit = le::fits(image.size(), header.packed_offset, payload) ? BlockFit::kFits : BlockFit::kNoPayload;
  return header;
}

DecodeFault decode_block(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out) {
  if (const DecodeFault fault = decode_block_ids(image, header, out); fault != DecodeFault::kNone) return fault;
  return decode_block_tfs(image, header, out);
}

DecodeFault decode_block_tfs(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out) {
  if (header.count == 0 || header.count > kBlockSize) return DecodeFault::kBadCount;
  if (!decode_tf_codes(image.data() + header.tf_offset, header.tf_len, header.count, out.tfs)) {
    return DecodeFault::kShortCodes;
  }
  return DecodeFault::kNone;
}

DecodeFault decode_block_ids(std::span<const uint8_t> image, const BlockHeader& header, DecodedBlock& out) {
  const uint32_t count = header.count;
  if (count == 0 || count > kBlockSize) return DecodeFault::kBadCount;
  if (header.width > kMaxWidth) return DecodeFault::kBadWidth;

  // Unpack straight from the image when every 8-byte load stays inside it and the stored
  // payload covers the packed bits; otherwise (a damaged length, or a block at the very end of
  // the image) from a zero-padded copy of this block's packed bytes, so bits past `packed_len`
  // read as zero.
  uint32_t deltas[kBlockSize];
  const uint64_t needed = (uint64_t{count} * header.width + 7) / 8;
  const uint64_t group_count = (uint64_t{count} + 7) / 8 * 8;
  const uint64_t last_load = (uint64_t{group_count - 1} * header.width) / 8 + kUnpackSlack;
  const UnpackFn unpack = kUnpackers[header.width];
  if (header.packed_len >= needed && le::fits(image.size(), header.packed_offset, last_load)) {
    unpack(image.data() + header.packed_offset, count, deltas);
  } else {
    uint8_t padded[kMaxPackedBytes + kUnpackSlack] = {};
    std::memcpy(padded, image.data() + header.packed_offset,
                std::min<uint64_t>(header.packed_len, kMaxPackedBytes));
    unpack(padded, count, deltas);
  }

  // The deltas are 32-bit wrapping differences; within a block consecutive ids are less than
  // 2^32 apart, so walking back from the 64-bit last id restores every id exactly.
  uint64_t id = header.last_id;
  out.ids[count - 1] = id;
  for (uint32_t j = count - 1; j > 0; --j) {
    id -= deltas[j];
    out.ids[j - 1] = id;
  }
  out.count = count;
  return DecodeFault::kNone;
}

Status encode_block(std::span<const uint64_t> ids, std::span<const uint32_t> tfs, uint64_t previous_id,
                    float avg, std::vector<uint8_t>& out) {
  const uint32_t count = static_cast<uint32_t>(ids.size());
  uint32_t deltas[kBlockSize];
  uint32_t largest = 0;
  float block_max = 0.0f;
  uint64_t before = previous_id;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && ids[i] - before > 0xFFFFFFFFull) {
      return Err("NBM3 cannot store document ids " + std::to_string(before) + " and " +
                 std::to_string(ids[i]) + " in one posting block: they are 2^32 or more apart");
    }
    deltas[i] = static_cast<uint32_t>(ids[i] - before);  // wrapping 32-bit difference
    largest = std::max(largest, deltas[i]);
    before = ids[i];
    // A frequency of 0 is stored as code 0 and read back as 1: bound what the reader scores.
    const float bound = tf_bound(std::max(tfs[i], 1u), avg);
    if (bound > block_max) block_max = bound;  // NaN never wins
  }
  const uint8_t width = static_cast<uint8_t>(std::bit_width(largest));
  const uint32_t packed_len = static_cast<uint32_t>((uint64_t{count} * width + 7) / 8);

  const size_t header_at = out.size();
  le::append<uint64_t>(out, ids[count - 1]);
  le::append<uint32_t>(out, count);
  le::append<float>(out, block_max);
  le::append<uint8_t>(out, width);
  le::append<uint32_t>(out, packed_len);
  le::append<uint32_t>(out, 0);  // tf_len, patched below

  const size_t packed_at = out.size();
  out.resize(packed_at + packed_len, 0);
  uint8_t* packed = out.data() + packed_at;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{i} * width;
    uint64_t value = uint64_t{deltas[i]} << (bit & 7);
    for (uint64_t byte = bit >> 3; value != 0; ++byte, value >>= 8) packed[byte] |= static_cast<uint8_t>(value);
  }

  const size_t codes_at = out.size();
  for (uint32_t i = 0; i < count; ++i) append_varint(out, tfs[i] == 0 ? 0 : tfs[i] - 1);
  const uint32_t tf_len = static_cast<uint32_t>(out.size() - codes_at);
  std::memcpy(out.data() + header_at + 21, &tf_len, sizeof(tf_len));
  return {};
}

}  // namespace nyvalo::index::sparse::nbm3

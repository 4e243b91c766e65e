/*
 * Encodes and decodes the raw-vector and 8-bit vector snapshot blobs, and defines the archive
 * records both use. Writers hand a snapshot to the index_blob archive layer; a version-2 raw blob
 * appends a checksum keyed by its owner after the archive. The in-memory raw readers first split
 * the blob with split_blob into its payload and optional stored checksum. They then either copy
 * the lists out (decode_snapshot) or validate them in place (view_snapshot). Snapshots decoded
 * into lists pass check_snapshot before they are returned. The Archive specialisations fix the
 * field offsets that the writer emits and the view reads back.
 */
#include "index/dense/snapshot_blob.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/file_io.h"

namespace nyvalo::index::dense {

namespace vector_codec {

Status write_snapshot_file(const std::filesystem::path& path, const VectorSnapshot& snapshot) {
  return index_blob::write_blob_file(path, index_blob::kMagicVectors, snapshot);
}

Status write_checked_snapshot_file(const std::filesystem::path& path, const VectorSnapshot& snapshot,
                                   std::string_view owner) {
  // The checksum is taken from the snapshot's lists before writing starts, so it can follow the
  // archive without a second pass over the file.
  const uint64_t checksum = rows_checksum(owner, snapshot.dim, snapshot.ids, snapshot.data);
  return base::write_streamed_via_temp(path, index_blob::kTempExtension, [&](int fd) {
    // The writer stamps kVersionChecked in the header, which is how split_blob later knows to
    // expect the trailing eight bytes.
    index_blob::ArchiveWriter writer(index_blob::kMagicVectors, index_blob::FileSink{fd}, kVersionChecked);
    index_blob::Archive<VectorSnapshot>::write(writer, snapshot);
    // The checksum goes after the archive, where split_blob reads it back as the blob's last eight
    // bytes.
    writer.put_u64(checksum);
    return std::move(writer).finish_to_sink();
  });
}

uint64_t rows_checksum(std::string_view owner, uint32_t dim, std::span<const uint64_t> ids,
                       std::span<const float> data) {
  const auto bytes_of = [](auto list) {
    // Each list's memory is taken byte for byte, so the checksum covers the ids and floats in host
    // representation.
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(list.data()), list.size_bytes());
  };
  // The two lists are summed separately and then combined, so rows_checksum_of_sums gives the same
  // value for a reader that sums each list as it streams it.
  return rows_checksum_of_sums(owner, dim, base::checksum64(bytes_of(ids)), base::checksum64(bytes_of(data)));
}

uint64_t rows_checksum_of_sums(std::string_view owner, uint32_t dim, uint64_t ids_sum, uint64_t data_sum) {
  const uint64_t parts[3] = {dim, ids_sum, data_sum};
  // The key is the owner's bytes followed by the three 64-bit parts; for example, a 4-byte owner
  // gives a 28-byte key.
  std::vector<uint8_t> key(owner.size() + sizeof(parts));
  // memcpy is skipped for an empty owner, whose data pointer may be null.
  if (!owner.empty()) std::memcpy(key.data(), owner.data(), owner.size());
  std::memcpy(key.data() + owner.size(), parts, sizeof(parts));
  return base::checksum64(key);
}

namespace {

constexpr size_t kChecksumSize = 8;

// A failed decode passes through unchanged; a successful one is still refused if check_snapshot
// rejects its lists.
Result<VectorSnapshot> checked(Result<VectorSnapshot> snapshot) {
  if (!snapshot) return snapshot;
  NYVALO_TRY(check_snapshot(*snapshot));
  return snapshot;
}

// A blob's archive bytes and, for version 2, the checksum that follows them.
struct BlobParts {
  uint8_t version = kVersionPlain;
  std::span<const uint8_t> payload;
  std::optional<uint64_t> checksum;
};

Result<BlobParts> split_blob(std::span<const uint8_t> bytes) {
  BlobParts parts;
  if (index_blob::header_version(index_blob::kMagicVectors, bytes) == kVersionChecked) {
    // The header plus the eight checksum bytes must fit, or the payload length computed below
    // would wrap.
    if (bytes.size() < index_blob::kHeaderSize + kChecksumSize) return Err("vector file too short for its checksum");
    parts.version = kVersionChecked;
    // The payload excludes both the header and the trailing checksum: size - kHeaderSize - 8
    // bytes.
    parts.payload = bytes.subspan(index_blob::kHeaderSize, bytes.size() - index_blob::kHeaderSize - kChecksumSize);
    uint64_t stored = 0;
    // memcpy rather than a cast, because the last eight bytes need not be aligned for uint64_t.
    std::memcpy(&stored, bytes.data() + bytes.size() - kChecksumSize, kChecksumSize);
    parts.checksum = stored;
    return parts;
  }
  // Any other version goes to open_payload, which decides whether the header is acceptable.
  NYVALO_ASSIGN_OR_RETURN(parts.payload, index_blob::open_payload(index_blob::kMagicVectors, bytes));
  return parts;
}

constexpr std::string_view kChecksumFails =
    "vector file checksum does not match its rows (the file is damaged, or another table's or segment's)";

}  // namespace

Result<VectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes) {
  NYVALO_ASSIGN_OR_RETURN(const BlobParts parts, split_blob(bytes));
  return checked(index_blob::decode_from<VectorSnapshot>(index_blob::PayloadSource::of_memory(parts.payload)));
}

Result<VectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes, std::string_view owner) {
  NYVALO_ASSIGN_OR_RETURN(const BlobParts parts, split_blob(bytes));
  NYVALO_ASSIGN_OR_RETURN(VectorSnapshot snapshot, checked(index_blob::decode_from<VectorSnapshot>(
                                                       index_blob::PayloadSource::of_memory(parts.payload))));
  // A version-1 blob carries no checksum, so it is accepted for any owner; a version-2 blob must
  // match the recomputed value.
  if (parts.checksum && *parts.checksum != rows_checksum(owner, snapshot.dim, snapshot.ids, snapshot.data)) {
    return Err(std::string(kChecksumFails));
  }
  return snapshot;
}

bool checksum_verifies(const SnapshotView& view, std::string_view owner) {
  // A version-1 view has nothing to verify and yields false, the same answer as a mismatch.
  if (view.version != kVersionChecked || !view.checksum) return false;
  // All data_count values are summed, not just ids.size() * dim, matching the writer, which summed
  // the whole value list.
  return *view.checksum == rows_checksum(owner, view.dim, view.ids, std::span<const float>(view.data, view.data_count));
}

Result<SnapshotView> view_snapshot(std::span<const uint8_t> bytes) {
  NYVALO_ASSIGN_OR_RETURN(const BlobParts parts, split_blob(bytes));
  const std::span<const uint8_t> payload = parts.payload;
  // The payload is checked against the record layout without copying; lists[0] and lists[1] follow
  // the order of kVectorLists.
  NYVALO_ASSIGN_OR_RETURN(const index_blob::ArchiveView view,
                          index_blob::validate(payload, index_blob::Archive<VectorSnapshot>::layout()));
  SnapshotView out;
  out.version = parts.version;
  out.checksum = parts.checksum;
  out.dim = view.u32(0);
  const index_blob::ListSpan ids = view.lists[0];
  const index_blob::ListSpan data = view.lists[1];
  // The list starts are offsets within the payload, so alignment depends on where `bytes` sits in
  // memory as well as on the offsets.
  const uint8_t* ids_at = payload.data() + ids.start;
  const uint8_t* data_at = payload.data() + data.start;
  if (reinterpret_cast<uintptr_t>(ids_at) % alignof(uint64_t) != 0 ||
      reinterpret_cast<uintptr_t>(data_at) % alignof(float) != 0) {
    return Err("vector snapshot lists are not aligned");
  }
  // A dim of 0 is accepted only for a snapshot with no ids.
  if (out.dim == 0 && ids.count != 0) return Err("vector dim must be > 0");
  // Dividing avoids the overflow of ids.count * dim, and max(dim, 1) avoids dividing by zero. For
  // example, dim 4 with 10 values holds 2 rows, so 3 ids are refused.
  if (data.count / std::max<uint32_t>(out.dim, 1) < ids.count) return Err("vector snapshot data does not hold its rows");
  out.ids = {reinterpret_cast<const uint64_t*>(ids_at), ids.count};
  out.data = reinterpret_cast<const float*>(data_at);
  out.data_count = data.count;
  return out;
}

Result<VectorSnapshot> read_snapshot_file(const std::filesystem::path& path) {
  Result<VectorSnapshot> plain = checked(index_blob::read_blob_file<VectorSnapshot>(path, index_blob::kMagicVectors));
  // Only an error naming an unsupported blob version falls back to the full read; success and any
  // other error are returned as they are.
  if (plain || plain.error().message.find("unsupported index blob version") == std::string::npos) return plain;
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
  // The fallback holds the whole file image and, having no owner, does not check a version-2
  // checksum.
  return decode_snapshot(bytes);
}

}  // namespace vector_codec

namespace quant_codec {

Status write_snapshot_file(const std::filesystem::path& path, const QuantVectorSnapshot& snapshot) {
  return index_blob::write_blob_file(path, index_blob::kMagicQuant, snapshot);
}

namespace {

Result<QuantVectorSnapshot> checked(Result<QuantVectorSnapshot> snapshot) {
  if (!snapshot) return snapshot;
  NYVALO_TRY(check_snapshot(*snapshot));
  return snapshot;
}

}  // namespace

Result<QuantVectorSnapshot> decode_snapshot(std::span<const uint8_t> bytes) {
  return checked(index_blob::decode<QuantVectorSnapshot>(index_blob::kMagicQuant, bytes));
}

Result<QuantVectorSnapshot> read_snapshot_file(const std::filesystem::path& path) {
  return checked(index_blob::read_blob_file<QuantVectorSnapshot>(path, index_blob::kMagicQuant));
}

}  // namespace quant_codec

}  // namespace nyvalo::index::dense

namespace nyvalo::index::index_blob {

namespace {

// The list entries sit at offsets 4, 12, 20 and 28, after the 4-byte dim at offset 0, so each
// entry takes 8 bytes.
constexpr std::array<ListField, 2> kVectorLists = {{
    {4, ElementKind::kU64},   // ids
    {12, ElementKind::kF32},  // data
}};

constexpr std::array<ListField, 4> kQuantLists = {{
    {4, ElementKind::kU64},    // ids
    {12, ElementKind::kF32},   // mins
    {20, ElementKind::kF32},   // scales
    {28, ElementKind::kByte},  // codes
}};

}  // namespace

const RecordLayout& Archive<dense::VectorSnapshot>::layout() {
  // 20 matches the 4-byte dim plus the two 8-byte list entries at offsets 4 and 12.
  static const RecordLayout layout{20, 4, kVectorLists, -1};
  return layout;
}

size_t Archive<dense::VectorSnapshot>::size_hint(const dense::VectorSnapshot& s) {
  // 8 bytes per id, 4 per value, plus 32 for the record; for example, 100 ids of dim 8 give 800 +
  // 3200 + 32 = 4032.
  return 8 * s.ids.size() + 4 * s.data.size() + 32;
}

void Archive<dense::VectorSnapshot>::write(ArchiveWriter& w, const dense::VectorSnapshot& s) {
  // The lists are appended before the record. The record that follows refers to them through these
  // ListSpans, and its put calls must follow the offsets in kVectorLists.
  const ListSpan ids = w.append_array<uint64_t>(s.ids);
  const ListSpan data = w.append_array<float>(s.data);
  w.align(4);
  w.put_u32_bits(s.dim);
  w.put_list(ids);
  w.put_list(data);
}

// No row check is made here; checked() applies check_snapshot after the copy.
Result<dense::VectorSnapshot> Archive<dense::VectorSnapshot>::read(const ArchiveView& v) {
  dense::VectorSnapshot s;
  s.dim = v.u32(0);
  v.copy(v.lists[0], s.ids);
  v.copy(v.lists[1], s.data);
  return s;
}

const RecordLayout& Archive<dense::QuantVectorSnapshot>::layout() {
  // 36 matches the 4-byte dim plus four 8-byte list entries.
  static const RecordLayout layout{36, 4, kQuantLists, -1};
  return layout;
}

size_t Archive<dense::QuantVectorSnapshot>::size_hint(const dense::QuantVectorSnapshot& s) {
  return 8 * s.ids.size() + 4 * (s.mins.size() + s.scales.size()) + s.codes.size() + 48;
}

void Archive<dense::QuantVectorSnapshot>::write(ArchiveWriter& w, const dense::QuantVectorSnapshot& s) {
  const ListSpan ids = w.append_array<uint64_t>(s.ids);
  const ListSpan mins = w.append_array<float>(s.mins);
  const ListSpan scales = w.append_array<float>(s.scales);
  // The put_list calls below follow the offsets 4, 12, 20 and 28 of kQuantLists, in that order.
  const ListSpan codes = w.append_array<uint8_t>(s.codes);
  w.align(4);
  w.put_u32_bits(s.dim);
  w.put_list(ids);
  w.put_list(mins);
  w.put_list(scales);
  w.put_list(codes);
}

Result<dense::QuantVectorSnapshot> Archive<dense::QuantVectorSnapshot>::read(const ArchiveView& v) {
  dense::QuantVectorSnapshot s;
  s.dim = v.u32(0);
  v.copy(v.lists[0], s.ids);
  v.copy(v.lists[1], s.mins);
  v.copy(v.lists[2], s.scales);
  v.copy(v.lists[3], s.codes);
  return s;
}

}  // namespace nyvalo::index::index_blob

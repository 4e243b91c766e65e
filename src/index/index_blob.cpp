/*
 * Writes and checks the index blob container. ArchiveWriter grows an image in memory or streams it
 * through a buffer to a descriptor, keeping only the first format violation for finish or
 * finish_to_sink. On reading, PayloadSource copies bytes from memory or by pread. validate walks
 * the record's list headers against a shrinking window and yields an ArchiveView, whose loads note
 * the first I/O error after validation.
 */
#include "index/index_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"

namespace nyvalo::index::index_blob {

namespace {

// Largest count or word the format holds; put_u32 and put_list fail the writer above it.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// Bytes a writer on a file buffers before it writes them out.
constexpr size_t kSinkBufferBytes = size_t{4} << 20;


// Stored size and alignment of one array element, used by locate to bound and align arrays.
struct ElementShape {
  uint64_t size;
  uint64_t align;
};

ElementShape shape_of(ElementKind kind) {
  switch (kind) {
    case ElementKind::kU64:
      return {8, 8};
    case ElementKind::kF32:
    case ElementKind::kU32:
      return {4, 4};
    case ElementKind::kByte:
      return {1, 1};
    case ElementKind::kListOfF32:
    case ElementKind::kListOfU32:
      return {8, 4};  // the outer array holds 8-byte list headers
  }
  return {1, 1};
}

// Window cursor of the validator: data may still lie in [lo, hi).
struct Window {
  const PayloadSource& payload;
  uint64_t lo = 0;
  uint64_t hi = 0;

  // Reads the list header at `pos` and checks its array against [lo, limit). Does not advance.
  bool locate(uint64_t pos, ElementShape shape, uint64_t limit, ListSpan& out) const {
    uint8_t header[8];
    if (!payload.read(pos, header, 8)) return false;
    int32_t rel;
    uint32_t count;
    std::memcpy(&rel, header, 4);
    std::memcpy(&count, header + 4, 4);
    // The header's signed offset is relative to the header's own position; a start before the
    // payload is rejected.
    const int64_t start = static_cast<int64_t>(pos) + rel;
    if (start < 0) return false;
    const uint64_t ustart = static_cast<uint64_t>(start);
    const uint64_t end = ustart + static_cast<uint64_t>(count) * shape.size;  // no overflow in u64
    // An array must be aligned to its element, start at or above lo and end by `limit`; e.g. a u64
    // array at 12 fails.
    if (ustart % shape.align != 0 || ustart < lo || end > limit) return false;
    out = {ustart, count};
    return true;
  }
};

}  // namespace

ArchiveWriter::ArchiveWriter(Magic magic, size_t reserve_bytes, uint8_t version) {
  buf_.reserve(kHeaderSize + reserve_bytes);
  buf_.insert(buf_.end(), magic.begin(), magic.end());
  // Pads a short magic with zeros or cuts a long one, so the version always lands at byte 4 of the
  // 8-byte header.
  buf_.resize(4, 0);
  buf_.push_back(version);
  buf_.insert(buf_.end(), 3, 0);
}

ArchiveWriter::ArchiveWriter(Magic magic, FileSink sink, uint8_t version)
    : ArchiveWriter(magic, kSinkBufferBytes, version) {
  sink_ = sink.fd;
}

void ArchiveWriter::align(size_t alignment) {
  // Padding follows the payload position; e.g. position 13 with alignment 8 gives (8 - 5) % 8 = 3
  // zeros, while position 16 gives none.
  const uint64_t pad = (alignment - position() % alignment) % alignment;
  put_zeros(pad);
}

void ArchiveWriter::put_zeros(size_t n) {
  buf_.insert(buf_.end(), n, 0);
  if (sink_ >= 0 && buf_.size() >= kSinkBufferBytes) flush();
}

void ArchiveWriter::append_raw(const void* data, size_t n) {
  if (n == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The buffer is written first when the new bytes would overflow it, so file order matches
  // position order.
  if (sink_ >= 0 && buf_.size() + n > kSinkBufferBytes) {
    flush();
    if (n >= kSinkBufferBytes) {
      // A large array goes to the file from where it lies.
      if (!failed()) {
        if (Status written = base::write_all(sink_, std::span<const uint8_t>(bytes, n)); !written) {
          fail(std::move(written).error().message);
        }
      }
      // Counted even after a failure, so position() keeps advancing and later offsets stay
      // consistent.
      flushed_ += n;
      return;
    }
  }
  buf_.insert(buf_.end(), bytes, bytes + n);
}

void ArchiveWriter::flush() {
  if (sink_ < 0 || buf_.empty()) return;
  if (!failed()) {
    if (Status written = base::write_all(sink_, buf_); !written) fail(std::move(written).error().message);
  }
  flushed_ += buf_.size();
  buf_.clear();
}

Status ArchiveWriter::finish_to_sink() && {
  flush();
  if (failed()) return Err(std::move(error_));
  return {};
}

void ArchiveWriter::put_u32(uint64_t machine_word) {
  // The writer fails but the truncated bits are still appended, so later field positions stay
  // fixed.
  if (machine_word > kMaxU32) fail("index blob value " + std::to_string(machine_word) + " exceeds 32 bits");
  put_u32_bits(static_cast<uint32_t>(machine_word));
}

void ArchiveWriter::put_list(ListSpan span) {
  // Offset runs from this header's position to the array; e.g. an array at 0 with the header at 64
  // stores -64.
  const int64_t rel = static_cast<int64_t>(span.start) - static_cast<int64_t>(position());
  if (rel < std::numeric_limits<int32_t>::min() || rel > std::numeric_limits<int32_t>::max()) {
    fail("index blob too large: relative offset " + std::to_string(rel) + " does not fit in 32 bits");
  }
  if (span.count > kMaxU32) {
    fail("index blob list of " + std::to_string(span.count) + " elements exceeds the 32-bit count limit");
  }
  const int32_t rel32 = static_cast<int32_t>(rel);
  const uint32_t count32 = static_cast<uint32_t>(span.count);
  append_raw(&rel32, 4);
  append_raw(&count32, 4);
}

void ArchiveWriter::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

Result<std::vector<uint8_t>> ArchiveWriter::finish() && {
  if (failed()) return Err(std::move(error_));
  return std::move(buf_);
}

bool PayloadSource::read(uint64_t pos, void* dst, size_t n) const {
  // Testing pos > length first keeps length - pos from wrapping; a read ending exactly at length
  // succeeds.
  if (pos > length || length - pos < n) return false;
  if (fd < 0) {
    if (n != 0) std::memcpy(dst, memory.data() + pos, n);
    return true;
  }
  auto* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    // Short reads are continued and EINTR is retried until n bytes arrive.
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(file_offset + pos + done));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = EIO;  // the file ended early
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void ArchiveView::note_read_error() const {
  // Only the first failure is recorded; the failed load still returns its zero-initialised value.
  if (read_error.empty()) read_error = "index blob read failed: " + base::os_error_text(errno);
}

ListSpan ArchiveView::inner(size_t list_field, size_t i) const {
  // Inner headers sit 8 bytes apart, and each inner offset is relative to its own header.
  const uint64_t pos = lists[list_field].start + 8 * i;
  const int32_t rel = load<int32_t>(pos);
  return {static_cast<uint64_t>(static_cast<int64_t>(pos) + rel), load<uint32_t>(pos + 4)};
}

OpenBlobFile::~OpenBlobFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<OpenBlobFile>> open_blob_file(const std::filesystem::path& path, Magic magic) {
  auto file = std::make_unique<OpenBlobFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return Err(base::os_error_text(errno));
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return Err(base::os_error_text(errno));
  file->size = static_cast<uint64_t>(st.st_size);
  uint8_t header[kHeaderSize];
  const PayloadSource whole{{}, file->fd, 0, file->size};
  // A file shorter than the header reads only what it has, so open_payload rejects it as too
  // short.
  const size_t head = file->size < kHeaderSize ? static_cast<size_t>(file->size) : kHeaderSize;
  if (!whole.read(0, header, head)) return Err(base::os_error_text(errno));
  NYVALO_TRY(open_payload(magic, std::span<const uint8_t>(header, head)));
  return file;
}


Result<std::span<const uint8_t>> open_payload(Magic magic, std::span<const uint8_t> bytes, uint8_t version) {
  if (bytes.size() < kHeaderSize) return Err("index blob too short");
  if (std::memcmp(bytes.data(), magic.data(), 4) != 0) return Err("invalid index blob magic");
  if (bytes[4] != version) {
    return Err("unsupported index blob version " + std::to_string(bytes[4]) + " (expected " +
               std::to_string(version) + ")");
  }
  return bytes.subspan(kHeaderSize);
}

std::optional<uint8_t> header_version(Magic magic, std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), magic.data(), 4) != 0) return std::nullopt;
  return bytes[4];
}

std::optional<uint8_t> file_header_version(Magic magic, const std::filesystem::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<uint8_t, kHeaderSize> header{};
  if (fd.fd < 0 || !base::read_exact_at(fd.fd, header, 0)) return std::nullopt;
  return header_version(magic, header);
}

Result<ArchiveView> validate(const PayloadSource& payload, const RecordLayout& layout) {
  const auto invalid = [] { return Err(std::string(kInvalidArchive)); };
  Window w{payload, 0, payload.length};
  // The record sits at the payload's end. E.g. a 100-byte payload with a 24-byte, 8-aligned record
  // puts it at 76, which is not a multiple of 8 and fails. A payload shorter than the record gives
  // p = 0 and fails the size check.
  const uint64_t p = payload.length >= layout.size ? payload.length - layout.size : 0;
  if (p % layout.align != 0 || p + layout.size > w.hi) return invalid();
  // Lowering hi to the record forces every array to lie wholly before it.
  w.hi = p;

  ArchiveView view{payload, p, {}, {}};
  view.lists.reserve(layout.lists.size());
  for (const ListField& field : layout.lists) {
    ListSpan span;
    // Headers are checked in layout order and lo moves past each array, so arrays must appear in
    // that order without overlapping.
    if (!w.locate(p + field.offset, shape_of(field.kind), w.hi, span)) return invalid();
    if (field.kind == ElementKind::kListOfF32 || field.kind == ElementKind::kListOfU32) {
      // Inner arrays lie before the header array, in list order.
      for (uint64_t i = 0; i < span.count; ++i) {
        ListSpan inner;
        // Each inner array must lie after the previous one and before the header array.
        if (!w.locate(span.start + 8 * i, {4, 4}, span.start, inner)) return invalid();
        w.lo = inner.start + inner.count * 4;
      }
    }
    w.lo = span.start + span.count * shape_of(field.kind).size;
    view.lists.push_back(span);
  }
  if (layout.bool_offset >= 0) {
    uint8_t flag = 0;
    // A bool byte of 2 or more, or one that cannot be read, rejects the archive.
    if (!payload.read(p + static_cast<uint64_t>(layout.bool_offset), &flag, 1) || flag > 1) return invalid();
  }
  return view;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return base::temporary_path(path, kTempExtension);
}

}  // namespace nyvalo::index::index_blob

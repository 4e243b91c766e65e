// Index blob container: an 8-byte header (magic, version) followed by an aligned, position-
// independent archive of one record. The archive is written in one forward pass (element arrays
// first, the record last) and checked by a window validator before any typed decoder reads it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/file_io.h"

namespace nyvalo::index::index_blob {

static_assert(std::endian::native == std::endian::little, "archives are little-endian");

// Four ASCII bytes naming the kind of record a blob holds.
using Magic = std::string_view;
inline constexpr Magic kMagicHnsw = "NHM1";
inline constexpr Magic kMagicDiskann = "NDA1";
inline constexpr Magic kMagicVectors = "NVM1";
inline constexpr Magic kMagicQuant = "NQM1";
inline constexpr Magic kMagicTurboQuant = "NTQ1";
// A graph's links without its ids or vectors (see dense/graph_links_codec.h).
inline constexpr Magic kMagicGraphLinks = "NGL1";

inline constexpr uint8_t kVersion = 1;
// The graph blobs' second layout: the graph without its vectors, whose rows the reader takes
// from the table (see hnsw_codec.h). Every other blob kind has only the first.
inline constexpr uint8_t kVersionTableRows = 2;
// The graph blobs' layouts that record the graph's base width (its links per node): the first
// and the second layout, each with the width after its record's fields. Graph files are written
// in these; a graph read from a file of version 1 or 2 has 16 links per node.
inline constexpr uint8_t kVersionWidth = 3;
inline constexpr uint8_t kVersionTableRowsWidth = 4;
// Extension of the temporary file a blob is written to before it is renamed into place.
inline constexpr std::string_view kTempExtension = "bin.tmp";
inline constexpr size_t kHeaderSize = 8;

// The validator's one message, whatever the violation.
inline constexpr std::string_view kInvalidArchive = "index blob archive failed validation";

// Where the element array of a list lies in the payload: start position and element count.
struct ListSpan {
  uint64_t start = 0;
  uint64_t count = 0;
};

// Builds a blob image (header included) in one forward pass. Positions are 64-bit; anything the
// format cannot represent (a relative offset outside i32, a count or word above u32) turns the
// writer into a failed state whose message `finish` returns. A writer made on a file descriptor
// writes the image through to it as it goes (a few MiB buffered, large arrays written straight
// from the record), so a file is written without holding its image. Owned by one encode call.
// An open file descriptor an ArchiveWriter writes to (not owned).
struct FileSink {
  int fd;
};

class ArchiveWriter {
 public:
  explicit ArchiveWriter(Magic magic, size_t reserve_bytes = 0, uint8_t version = kVersion);
  ArchiveWriter(Magic magic, FileSink sink, uint8_t version = kVersion);

  // Payload position of the next byte.
  uint64_t position() const { return flushed_ + buf_.size() - kHeaderSize; }

  // Zero bytes up to the next multiple of `alignment` (relative to the payload start).
  void align(size_t alignment);

  // Appends an element array aligned to its element; answers where it lies.
  template <class T>
  ListSpan append_array(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    align(alignof(T));
    ListSpan span{position(), values.size()};
    append_raw(values.data(), values.size_bytes());
    return span;
  }

  // Appends a list of lists of 32-bit elements: every inner array, then (aligned to 4) the
  // array of inner list headers. f32 and u32 elements are copied as they are; others are
  // converted with `to_element`, which may fail the writer. Answers the span of the header array.
  template <class Outer, class Convert>
  ListSpan append_nested(const Outer& lists, Convert&& to_element) {
    std::vector<ListSpan> inner;
    inner.reserve(lists.size());
    for (const auto& list : lists) {
      align(4);
      inner.push_back({position(), list.size()});
      using Element = std::decay_t<decltype(*list.begin())>;
      if constexpr (std::is_same_v<Element, float> || std::is_same_v<Element, uint32_t>) {
        append_raw(list.data(), list.size() * 4);
      } else {
        for (const auto& value : list) put_u32_bits(to_element(value));
      }
    }
    align(4);
    ListSpan outer{position(), inner.size()};
    for (const ListSpan& span : inner) put_list(span);
    return outer;
  }

  // Record fields, appended at the current position.
  void put_u8(uint8_t value) { append_raw(&value, 1); }
  void put_u32(uint64_t machine_word);  // fails the writer above u32
  void put_u32_bits(uint32_t value) { append_raw(&value, 4); }
  void put_u64(uint64_t value) { append_raw(&value, 8); }
  void put_zeros(size_t n);
  // A list header at the current position pointing at `span`.
  void put_list(ListSpan span);

  void fail(std::string message);
  bool failed() const { return !error_.empty(); }

  // The finished image, or the first failure.
  Result<std::vector<uint8_t>> finish() &&;
  // For a writer on a descriptor: writes what is still buffered; the first failure otherwise.
  Status finish_to_sink() &&;

 private:
  void append_raw(const void* data, size_t n);
  // Writes the buffer to the sink (no-op without one); a failed write fails the writer.
  void flush();

  std::vector<uint8_t> buf_;
  int sink_ = -1;
  uint64_t flushed_ = 0;  // bytes already written to the sink, header included
  std::string error_;
};

// Element type of a list field, as the validator sees it.
enum class ElementKind : uint8_t { kU64, kF32, kU32, kByte, kListOfF32, kListOfU32 };

// One list field of a record: the position of its header within the record and its elements.
struct ListField {
  uint32_t offset;
  ElementKind kind;
};

// Shape of a record's archive: its size, alignment, list fields in declaration order and, when
// it has one, the position of a bool byte that must read 0 or 1.
struct RecordLayout {
  uint32_t size;
  uint32_t align;
  std::span<const ListField> lists;
  int32_t bool_offset = -1;
};

// Where payload bytes come from: a buffer in memory, or an open file read at positions (the
// payload starting `file_offset` bytes into it). Borrows the buffer or descriptor.
struct PayloadSource {
  std::span<const uint8_t> memory;
  int fd = -1;
  uint64_t file_offset = 0;
  uint64_t length = 0;

  static PayloadSource of_memory(std::span<const uint8_t> payload) { return {payload, -1, 0, payload.size()}; }

  // Copies payload bytes [pos, pos + n) into dst; false when they cannot be read.
  bool read(uint64_t pos, void* dst, size_t n) const;
};

// A validated payload: the record position and the span of every list field (for a list of
// lists, the span of its header array). Borrows the payload source. A read that fails after
// validation (an I/O error of a file source) sets `read_error`.
struct ArchiveView {
  PayloadSource source;
  uint64_t record = 0;
  std::vector<ListSpan> lists;
  mutable std::string read_error;

  uint8_t u8(uint32_t field) const { return load<uint8_t>(record + field); }
  uint32_t u32(uint32_t field) const { return load<uint32_t>(record + field); }
  uint64_t u64(uint32_t field) const { return load<uint64_t>(record + field); }

  // The i-th inner list of a list-of-lists field (already validated).
  ListSpan inner(size_t list_field, size_t i) const;

  // Copies a list's elements into `out` (resized to the count).
  template <class T>
  void copy(ListSpan span, std::vector<T>& out) const {
    static_assert(std::is_trivially_copyable_v<T>);
    out.resize(span.count);
    if (span.count != 0 && !source.read(span.start, out.data(), span.count * sizeof(T))) note_read_error();
  }

  template <class T>
  T load(uint64_t pos) const {
    T value{};
    if (!source.read(pos, &value, sizeof(T))) note_read_error();
    return value;
  }

  void note_read_error() const;
};

// Checks the header (length, magic, version) and answers the payload bytes.
Result<std::span<const uint8_t>> open_payload(Magic magic, std::span<const uint8_t> bytes,
                                              uint8_t version = kVersion);

// The header's version byte when the header is whole and carries `magic`; none otherwise.
std::optional<uint8_t> header_version(Magic magic, std::span<const uint8_t> bytes);
// The same of the file at `path` (its header alone is read); none when it cannot be read.
std::optional<uint8_t> file_header_version(Magic magic, const std::filesystem::path& path);

// Window validation of a payload against a record layout. Every failure is kInvalidArchive.
Result<ArchiveView> validate(const PayloadSource& payload, const RecordLayout& layout);
inline Result<ArchiveView> validate(std::span<const uint8_t> payload, const RecordLayout& layout) {
  return validate(PayloadSource::of_memory(payload), layout);
}

// The temporary name an image is written under before the rename.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Archive form of a record type: specialised next to each record's codec with
//   static const RecordLayout& layout();
//   static size_t size_hint(const Record&);            // expected payload bytes
//   static void write(ArchiveWriter&, const Record&);
//   static Result<Record> read(const ArchiveView&);   // semantic checks included
template <class Record>
struct Archive;

template <class Record>
Result<std::vector<uint8_t>> encode(Magic magic, const Record& record) {
  ArchiveWriter writer(magic, Archive<Record>::size_hint(record));
  Archive<Record>::write(writer, record);
  return std::move(writer).finish();
}

template <class Record>
Result<Record> decode_from(const PayloadSource& payload) {
  NYVALO_ASSIGN_OR_RETURN(const ArchiveView view, validate(payload, Archive<Record>::layout()));
  auto record = Archive<Record>::read(view);
  if (record && !view.read_error.empty()) return Err(std::move(view.read_error));
  return record;
}

template <class Record>
Result<Record> decode(Magic magic, std::span<const uint8_t> bytes, uint8_t version = kVersion) {
  NYVALO_ASSIGN_OR_RETURN(const std::span<const uint8_t> payload, open_payload(magic, bytes, version));
  return decode_from<Record>(PayloadSource::of_memory(payload));
}

// An open blob file: its descriptor (closed on destruction) and total size. Owned by one read.
struct OpenBlobFile {
  int fd = -1;
  uint64_t size = 0;
  OpenBlobFile() = default;
  OpenBlobFile(const OpenBlobFile&) = delete;
  OpenBlobFile& operator=(const OpenBlobFile&) = delete;
  ~OpenBlobFile();
};

// Opens a blob file and checks its header as `open_payload` does.
Result<std::unique_ptr<OpenBlobFile>> open_blob_file(const std::filesystem::path& path, Magic magic);

// Reads and decodes a blob file; same result as decode(magic, <file bytes>). Records without
// nested lists are read straight from the file into their own lists (one copy, no image held
// in memory); others read the whole file first.
template <class Record>
Result<Record> read_blob_file(const std::filesystem::path& path, Magic magic) {
  bool nested = false;
  for (const ListField& field : Archive<Record>::layout().lists) {
    nested |= field.kind == ElementKind::kListOfF32 || field.kind == ElementKind::kListOfU32;
  }
  if (nested) {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
    return decode<Record>(magic, bytes);
  }
  NYVALO_ASSIGN_OR_RETURN(const std::unique_ptr<OpenBlobFile> file, open_blob_file(path, magic));
  return decode_from<Record>(PayloadSource{{}, file->fd, kHeaderSize, file->size - kHeaderSize});
}

// The write routine every blob writer shares: the bytes of encode(magic, record), written through
// a temporary file (parent directories created) as they are produced, then renamed into place.
template <class Record>
Status write_blob_file(const std::filesystem::path& path, Magic magic, const Record& record,
                       uint8_t version = kVersion) {
  return base::write_streamed_via_temp(path, kTempExtension, [&](int fd) {
    ArchiveWriter writer(magic, FileSink{fd}, version);
    Archive<Record>::write(writer, record);
    return std::move(writer).finish_to_sink();
  });
}

}  // namespace nyvalo::index::index_blob

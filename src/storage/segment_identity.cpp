/*
 * Identifies a segment file by its size and a checksum of its Parquet footer.
 * read_segment_identity reads only the end of the file. record_segment_identity stores the result
 * in a manifest entry along with the checked layout. check_segment_identity compares a file
 * against an entry and passes an entry that has no footer checksum without opening the file. Every
 * failure of that comparison is reported as a mismatch naming the path.
 */
#include "storage/segment_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "storage/manifest.h"

namespace nyvalo::storage {

namespace {

// A Parquet file ends with the footer, its length (u32, little-endian) and "PAR1".
constexpr size_t kTailBytes = 8;
constexpr char kMagic[] = "PAR1";

}  // namespace

Result<SegmentIdentity> read_segment_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(base::os_error_text(errno));
  base::UniqueFd closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(base::os_error_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 2 * kTailBytes) return Err(base::format_text("{} bytes, too short for a segment file", size));
  uint8_t tail[kTailBytes];
  NYVALO_TRY(base::read_exact_at(fd, tail, size - kTailBytes));
  if (std::memcmp(tail + 4, kMagic, 4) != 0) return Err("no Parquet footer at the end");
  // The length is assembled from its four little-endian bytes, whatever the host byte order.
  const uint64_t footer = static_cast<uint64_t>(tail[0]) | static_cast<uint64_t>(tail[1]) << 8 |
                          static_cast<uint64_t>(tail[2]) << 16 | static_cast<uint64_t>(tail[3]) << 24;
  // Bounds the footer so the read below stays inside the file. With size 100, footers up to 88
  // bytes pass, and the read then starts at 100 - 8 - 88 = 4.
  if (footer > size - 2 * kTailBytes + 4) return Err(base::format_text("footer of {} bytes in a file of {}", footer, size));
  // The footer and the length after it, so that a cut or grown footer changes the value.
  std::vector<uint8_t> bytes(footer + 4);
  NYVALO_TRY(base::read_exact_at(fd, bytes, size - kTailBytes - footer));
  return SegmentIdentity{size, base::checksum64(bytes)};
}

void record_segment_identity(SegmentMeta& meta, const SegmentIdentity& identity) {
  meta.byte_size = identity.byte_size;
  meta.footer_checksum = identity.footer_checksum;
  meta.derived_layout = kCheckedDerivedLayout;
}

Status check_segment_identity(const std::filesystem::path& path, const SegmentMeta& meta) {
  if (!meta.footer_checksum) return {};
  auto mismatch = [&](std::string_view what) {
    return Err(
        base::format_text("{}: segment file does not match its entry in manifest.json ({})", path.string(), what));
  };
  Result<SegmentIdentity> found = read_segment_identity(path);
  // A file that cannot be opened or read, or that lacks a footer, counts as a mismatch, with its
  // reason carried in the message.
  if (!found) return mismatch(found.error().message);
  if (found->byte_size != meta.byte_size) {
    return mismatch(base::format_text("{} bytes where the entry records {}", found->byte_size, meta.byte_size));
  }
  if (found->footer_checksum != *meta.footer_checksum) return mismatch("its footer is not the one written");
  return {};
}

}  // namespace nyvalo::storage

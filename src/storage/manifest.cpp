/*
 * Loads, checks and writes a table's manifest. Loading reads the bytes, requires UTF-8, parses
 * them, verifies the trailing checksum line when the record parsed one, drops that value, and
 * fills segment_meta from the older lists when it is empty. manifest_text normalises a copy,
 * rebuilding segments and segment_id_ranges from segment_meta, and appends the checksum of the
 * text before that line; save writes this text through a temporary file. The in-memory edits match
 * entries of the three per-segment lists by file name and add a name to a list only when it is not
 * there already.
 */
#include "storage/manifest.h"


#include <algorithm>
#include <chrono>

#include "base/checksum.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/record_json.h"
#include "storage/table_paths.h"

namespace nyvalo::storage {

uint8_t SegmentMeta::tier_for_bytes(uint64_t bytes) {
  if (bytes < (uint64_t{4} << 20)) return 0;
  if (bytes < (uint64_t{16} << 20)) return 1;
  if (bytes < (uint64_t{64} << 20)) return 2;
  return 3;
}

std::filesystem::path TableManifestFile::path_for_table(const std::filesystem::path& root, std::string_view table) {
  return storage::manifest_path(root, table);
}

std::filesystem::path TableManifestFile::segments_dir(const std::filesystem::path& root, std::string_view table) {
  return storage::segments_dir(root, table);
}

namespace {

// The line that closes a saved manifest, after the comma that ends the text it covers.
constexpr std::string_view kChecksumLead = ",\n  \"checksum\": \"";
constexpr std::string_view kChecksumClose = "\"\n}";

// Sixteen lowercase hex digits of the 64-bit checksum, most significant first: i = 0 takes bits 60
// to 63 and i = 15 takes bits 0 to 3.
std::string checksum_digits(std::string_view covered) {
  const uint64_t sum =
      base::checksum64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(covered.data()), covered.size()));
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits(16, '0');
  for (int i = 0; i < 16; ++i) digits[static_cast<size_t>(i)] = kDigits[(sum >> (60 - 4 * i)) & 0xF];
  return digits;
}

// Whether the text ends with the checksum line of the bytes before it, as manifest_text writes it
// (white space after the closing brace, a line end added by an editor, changes nothing).
bool checksum_matches(std::string_view text) {
  // The last occurrence is taken, so the covered text is everything before the final checksum
  // line, the same span manifest_text measured.
  const size_t lead = text.rfind(kChecksumLead);
  if (lead == std::string_view::npos) return false;
  const std::string_view covered = text.substr(0, lead);
  std::string_view rest = text.substr(lead + kChecksumLead.size());
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\r' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  // After trimming, exactly 16 digits followed by the closing quote and brace must remain. A
  // longer or shorter value, or uppercase digits, fails, because checksum_digits writes lowercase.
  return rest.size() == 16 + kChecksumClose.size() && rest.ends_with(kChecksumClose) &&
         rest.substr(0, 16) == checksum_digits(covered);
}

// The manifest at `path`, its failures not yet named.
Result<TableManifestFile> load_manifest_file(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Invalid bytes are refused here, with this message, before the JSON reader sees them.
  if (!base::utf8::is_valid(text)) return Err("stream did not contain valid UTF-8");
  auto manifest = core::from_json_text<TableManifestFile>(text);
  if (!manifest) return manifest;
  // Only a record that parsed a "checksum" key is verified; one without the key loads unchecked.
  if (manifest->checksum) {
    if (!checksum_matches(text)) {
      return Err("checksum does not match its contents");
    }
    // The read value is cleared, so a loaded record never carries it and compares equal to the
    // same record built in memory.
    manifest->checksum.reset();
  }
  if (manifest->segment_meta.empty() && !manifest->segments.empty()) {
    const std::filesystem::path parent = path.parent_path();
    // Sizes are looked up in the segments folder beside the manifest. A bare file name gives an
    // empty parent, and migrate_to_segment_meta then uses the segment names alone as paths.
    manifest->migrate_to_segment_meta(parent.empty() ? std::filesystem::path() : parent / kSegmentsDirName);
  }
  return manifest;
}

}  // namespace

Result<TableManifestFile> TableManifestFile::load(const std::filesystem::path& path) {
  return base::naming_file(path, load_manifest_file(path));
}

std::string manifest_text(const TableManifestFile& manifest) {
  // Works on a copy, so the caller's record keeps its own lists and version.
  TableManifestFile copy = manifest;
  uint32_t version = copy.schema_version;
  // With metadata present, the segment list and id ranges are rewritten from it, in its order;
  // names or ranges the metadata lacks are dropped. The version is set to 2 whatever the record
  // held, so a version-1 record with metadata and column types is written as 4.
  if (!copy.segment_meta.empty()) {
    copy.segments.clear();
    copy.segment_id_ranges.clear();
    for (const SegmentMeta& meta : copy.segment_meta) {
      copy.segments.push_back(meta.file);
      copy.segment_id_ranges.push_back(SegmentIdRange{meta.file, meta.min_id, meta.max_id});
    }
    version = 2;
  }
  if (!copy.column_types.empty() && version < 5) version = 4;
  copy.schema_version = version;
  copy.checksum.reset();
  std::string text = core::to_pretty_json(copy);
  // The pretty form ends with the closing brace of the object on a line of its own.
  text.resize(text.size() - 2);
  // The digits cover the text without its closing line, exactly the span checksum_matches later
  // takes as covered.
  const std::string digits = checksum_digits(text);
  text.append(kChecksumLead).append(digits).append(kChecksumClose);
  return text;
}

Status TableManifestFile::save(const std::filesystem::path& path) const {
  // Parent folders are created first, because the temporary write requires the folder to exist.
  NYVALO_TRY(base::create_parent_directories(path));
  return base::write_text_via_temp(path, manifest_text(*this), "json.tmp", base::ParentDirs::kMustExist,
                                   base::Durability::kDurable);
}

void TableManifestFile::push_segment(std::string name) {
  // Existing metadata for the name is kept. Only a missing entry is added, with zeroed fields, and
  // no id range is recorded here.
  if (std::find(segments.begin(), segments.end(), name) == segments.end()) segments.push_back(name);
  const bool has_meta = std::any_of(segment_meta.begin(), segment_meta.end(),
                                    [&](const SegmentMeta& m) { return m.file == name; });
  if (!has_meta) {
    SegmentMeta meta;
    meta.file = std::move(name);
    segment_meta.push_back(std::move(meta));
  }
}

void TableManifestFile::push_segment_meta(SegmentMeta meta) {
  // Unlike push_segment, this also records the id range, so all three lists carry the file.
  if (std::find(segments.begin(), segments.end(), meta.file) == segments.end()) segments.push_back(meta.file);
  auto range = std::find_if(segment_id_ranges.begin(), segment_id_ranges.end(),
                            [&](const SegmentIdRange& r) { return r.file == meta.file; });
  if (range != segment_id_ranges.end()) {
    range->min_id = meta.min_id;
    range->max_id = meta.max_id;
  } else {
    segment_id_ranges.push_back(SegmentIdRange{meta.file, meta.min_id, meta.max_id});
  }
  auto existing = std::find_if(segment_meta.begin(), segment_meta.end(),
                               [&](const SegmentMeta& m) { return m.file == meta.file; });
  if (existing != segment_meta.end()) {
    *existing = std::move(meta);
  } else {
    segment_meta.push_back(std::move(meta));
  }
}

const SegmentMeta* TableManifestFile::meta_of(std::string_view file, size_t position) const {
  // A fast path when the metadata entries follow the segment list; otherwise a linear scan by
  // name.
  if (position < segment_meta.size() && segment_meta[position].file == file) return &segment_meta[position];
  auto found = std::find_if(segment_meta.begin(), segment_meta.end(), [&](const SegmentMeta& m) { return m.file == file; });
  return found == segment_meta.end() ? nullptr : &*found;
}

void TableManifestFile::remove_segment(std::string_view name) {
  std::erase_if(segments, [&](const std::string& s) { return s == name; });
  std::erase_if(segment_id_ranges, [&](const SegmentIdRange& r) { return r.file == name; });
  std::erase_if(segment_meta, [&](const SegmentMeta& m) { return m.file == name; });
}

void TableManifestFile::record_segment_id_range(std::string_view file, uint64_t min_id, uint64_t max_id) {
  auto range = std::find_if(segment_id_ranges.begin(), segment_id_ranges.end(),
                            [&](const SegmentIdRange& r) { return r.file == file; });
  if (range != segment_id_ranges.end()) {
    range->min_id = min_id;
    range->max_id = max_id;
  } else {
    segment_id_ranges.push_back(SegmentIdRange{std::string(file), min_id, max_id});
  }
  auto meta = std::find_if(segment_meta.begin(), segment_meta.end(),
                           [&](const SegmentMeta& m) { return m.file == file; });
  if (meta != segment_meta.end()) {
    meta->min_id = min_id;
    meta->max_id = max_id;
  }
}

void TableManifestFile::set_column_types(std::vector<ManifestColumnType> columns) {
  column_types = std::move(columns);
}

void TableManifestFile::note_assigned_id(uint64_t id) {
  if (!max_assigned_id || *max_assigned_id < id) max_assigned_id = id;
}

std::optional<uint64_t> TableManifestFile::largest_known_id() const {
  std::optional<uint64_t> largest = max_assigned_id;
  auto take = [&](uint64_t id) {
    if (!largest || *largest < id) largest = id;
  };
  // Both lists are read, since either can name a segment the other lacks; record_segment_id_range,
  // for instance, adds a range without metadata.
  for (const SegmentMeta& meta : segment_meta) take(meta.max_id);
  for (const SegmentIdRange& range : segment_id_ranges) take(range.max_id);
  return largest;
}

uint32_t TableManifestFile::next_generation() const {
  if (segment_meta.empty()) return 1;
  uint32_t largest = 0;
  for (const SegmentMeta& meta : segment_meta) largest = std::max(largest, meta.generation);
  // An unsigned add, so a largest generation of 4294967295 wraps to 0.
  return largest + 1;
}

std::vector<std::string_view> TableManifestFile::segments_for_ids(std::span<const uint64_t> ids) const {
  std::vector<std::string_view> out;
  if (!segment_id_ranges.empty() && !ids.empty()) {
    for (uint64_t id : ids) {
      for (const SegmentIdRange& range : segment_id_ranges) {
        if (range.min_id <= id && id <= range.max_id &&
            std::find(out.begin(), out.end(), std::string_view(range.file)) == out.end()) {
          out.push_back(range.file);
        }
      }
    }
  }
  // Without a hit, the answer falls back to every listed segment.
  if (out.empty()) out.assign(segments.begin(), segments.end());
  return out;
}

bool TableManifestFile::migrate_to_segment_meta(const std::filesystem::path& dir) {
  if (!segment_meta.empty()) return false;
  // One shared timestamp for every migrated entry, since the older lists hold no creation times.
  const uint64_t now = base::unix_seconds_now();
  for (const std::string& name : segments) {
    SegmentMeta meta;
    meta.file = name;
    auto range = std::find_if(segment_id_ranges.begin(), segment_id_ranges.end(),
                              [&](const SegmentIdRange& r) { return r.file == name; });
    if (range != segment_id_ranges.end()) {
      meta.min_id = range->min_id;
      meta.max_id = range->max_id;
    }
    meta.created_at = now;
    meta.byte_size = base::file_size_or_zero(dir.empty() ? std::filesystem::path(name) : dir / name);
    segment_meta.push_back(std::move(meta));
  }
  return true;
}

}  // namespace nyvalo::storage

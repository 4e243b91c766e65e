// The table's deleted-id file <root>/<table>/indexes/tombstones.bin and its one checked reading.
// The file is the compact JSON record {"ids":[...],"follows":F,"checksum":C}: the ids ascending,
// C the checksum of the ids and F, F the checksum manifest.json recorded when the file was written
// (left out when it recorded none). Earlier builds wrote the plain ascending array [...], which
// still reads. The one reader and writer of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/manifest.h"

namespace nyvalo::storage::tombstones {

std::filesystem::path path_for_table(const std::filesystem::path& root, std::string_view table);

// The file as stored. Plain value owned by its reader.
struct StoredIds {
  std::vector<uint64_t> ids;         // strictly ascending
  std::optional<uint64_t> checksum;  // none in the plain array of earlier builds
  std::optional<uint64_t> follows;
};

// The checksum a file of these ids, written after manifest.json recorded `follows`, carries.
uint64_t ids_checksum(std::span<const uint64_t> ids, std::optional<uint64_t> follows);

// std::nullopt when the file does not exist, the file when it is either form with its ids
// strictly ascending and its checksum (when it has one) right, the reason otherwise. Callers
// that treat a damaged file as no deletions must not rewrite it from that reading.
MaybeResult<StoredIds> read_stored(const std::filesystem::path& path);

// read_stored's ids alone.
MaybeResult<std::vector<uint64_t>> read(const std::filesystem::path& path);

// Writes the ids (sorted ascending, duplicates dropped) durably through "tombstones.bin.tmp",
// following `follows` (the checksum manifest.json records, if any), and answers the checksum
// written; with no ids the file is removed instead (a missing file is fine) and the answer is
// none. Parent folders are created.
Result<std::optional<uint64_t>> write(const std::filesystem::path& path, std::span<const uint64_t> ids,
                                      std::optional<uint64_t> follows = std::nullopt);

// "{path}: damaged deleted-id file ({reason}); removing it reads the table with no deletions".
std::string damaged_text(const std::filesystem::path& path, std::string_view reason);

// The deleted ids of the table as its manifest vouches for them, ascending. A missing file is no
// deletions (the way out of a damaged one). Refused with damaged_text:
// - a file that does not read (read_stored);
// - where the manifest records the file's checksum (every DELETE of this build records it): a
//   file whose checksum is neither that one nor follows it (a write whose manifest save did
//   not come after), the plain array included;
// - an id above the largest the table gave (when the manifest keeps it);
// - where the manifest records a checksum (its deleted counts are then exact): a segment with
//   fewer ids of the file inside its id range than its deleted count. Counts of older manifests
//   may have been charged to another segment whose range also held the id, and are not checked.
Result<std::vector<uint64_t>> read_checked(const std::filesystem::path& root, std::string_view table,
                                           const TableManifestFile& manifest);

}  // namespace nyvalo::storage::tombstones

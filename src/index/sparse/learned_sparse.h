// The LSP1 file: a learned-sparse snapshot as a term dictionary followed by varint-coded
// posting blocks, and (from version 2) a trailer: the name of the table it was written for, its
// length (u16), and the base::checksum64 of every byte before the checksum. Encoding, writing
// (temporary file then rename) and bounds-checked decoding. The file is the only copy of its
// weights: a damaged one, or another table's, must be refused rather than searched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "index/sparse/learned.h"

namespace nyvalo::index::sparse {

// The whole file image of a snapshot, written for table `owner`; refused when its postings
// outgrow the 32-bit offsets or the name 65535 bytes.
Result<std::vector<uint8_t>> encode_lsp1(const SparseSnapshot& snapshot, std::string_view owner = {});

// Writes the image beside `path` under the extension "lsp1.tmp", then renames it over `path`.
// The parent directory must exist. In durable mode the image is on stable storage before the
// rename and the rename before the return.
Status write_lsp1_file(const std::filesystem::path& path, const SparseSnapshot& snapshot,
                       base::Durability durability = base::Durability::kPlain, std::string_view owner = {});

// Decodes a file image; the term list is kept exactly as stored. A version-2 image must carry its
// checksum and, when `owner` is given, that table's name; a version-1 image (no trailer) is
// checked by its structure alone, unless `checked_only` (the file is known to have been written
// with its trailer): then it is refused, its version byte being damage.
Result<SparseSnapshot> snapshot_from_lsp1(std::span<const uint8_t> image,
                                          std::optional<std::string_view> owner = std::nullopt,
                                          bool checked_only = false);

}  // namespace nyvalo::index::sparse

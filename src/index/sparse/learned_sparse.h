// The LSP1 file: a learned-sparse snapshot as a term dictionary followed by varint-coded
// posting blocks. Encoding, writing (temporary file then rename) and bounds-checked decoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "index/sparse/learned.h"

namespace nyvalo::index::sparse {

// The whole file image of a snapshot; refused when its postings outgrow the 32-bit offsets.
Result<std::vector<uint8_t>> encode_lsp1(const SparseSnapshot& snapshot);

// Writes the image beside `path` under the extension "lsp1.tmp", then renames it over `path`.
// The parent directory must exist. In durable mode the image is on stable storage before the
// rename and the rename before the return.
Status write_lsp1_file(const std::filesystem::path& path, const SparseSnapshot& snapshot,
                       base::Durability durability = base::Durability::kPlain);

// Decodes a file image; the term list is kept exactly as stored.
Result<SparseSnapshot> snapshot_from_lsp1(std::span<const uint8_t> image);

}  // namespace nyvalo::index::sparse

// Open-time checks that tie a table's files to its manifest: each listed segment file against the
// identity (size and footer checksum) its entry recorded when it was written.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// Every listed segment whose entry records an identity is checked against it; the first that
// disagrees refuses the table, naming the file (storage::check_segment_identity). A listed file
// that is missing is left to the load, which names it.
Status check_listed_segment_identities(const Path& root, std::string_view table,
                                       const storage::TableManifestFile& manifest);

}  // namespace nyvalo::engine::persist

#include "core/json_record.h"

namespace nyvalo::core::json {
// Fails with one fixed error for every input, without calling any field's reader.
Status read_record(Cursor&, std::string_view, std::span<const Field>, std::string_view) { return Err("not implemented"); }
}  // namespace nyvalo::core::json

/*
 * Writes and reads a ColumnTypeSpec as its manifest string; read accepts any JSON string and
 * rebuilds the spec from it.
 */
#include "core/schema_json.h"

namespace nyvalo::core {

void ColumnTypeSpecCodec::write(base::json::Writer& w, const ColumnTypeSpec& spec) {
  w.string(spec.manifest_str());
}

base::json::Value ColumnTypeSpecCodec::value(const ColumnTypeSpec& spec) {
  return base::json::Value(spec.manifest_str());
}

Status ColumnTypeSpecCodec::read(base::json::Cursor& c, ColumnTypeSpec& spec) {
  // A non-string value returns its error here, leaving spec unchanged.
  NYVALO_ASSIGN_OR_RETURN(const std::string_view text, base::json::read_string_view(c));
  spec = ColumnTypeSpec::from_manifest_str(text);
  return {};
}

}  // namespace nyvalo::core

/*
 * Writes and reads a CompressionConfig as a two-key JSON object, field by field, through the JSON
 * writer and the record reader.
 */
#include "core/compression.h"

namespace nyvalo::core {

void write_json(base::json::Writer& w, const CompressionConfig& config) {
  w.begin_object();
  w.key("enabled");
  w.boolean(config.enabled);
  w.key("block_size");
  w.u64(config.block_size);
  w.end_object();
}

Status read_json(base::json::Cursor& c, CompressionConfig& config) {
  // Resetting first means any field the read does not reach keeps its default rather than the
  // earlier contents.
  config = CompressionConfig{};
  using base::json::Field;
  using base::json::Presence;
  return base::json::read_record(
      c, "CompressionConfig",
      {
          Field{"enabled", Presence::kRequired, base::json::into(config.enabled, base::json::read_bool)},
          Field{"block_size", Presence::kRequired, base::json::into(config.block_size, base::json::read_u32)},
      });
}

}  // namespace nyvalo::core

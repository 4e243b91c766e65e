#include "core/compression.h"

namespace nyvalo::core {

void write_json(json::Writer& w, const CompressionConfig& config) {
  w.begin_object();
  w.key("enabled");
  w.boolean(config.enabled);
  w.key("block_size");
  w.u64(config.block_size);
  w.end_object();
}

Status read_json(json::Cursor& c, CompressionConfig& config) {
  config = CompressionConfig{};
  using json::Field;
  using json::Presence;
  return json::read_record(
      c, "CompressionConfig",
      {
          Field{"enabled", Presence::kRequired, json::into(config.enabled, json::read_bool)},
          Field{"block_size", Presence::kRequired, json::into(config.block_size, json::read_u32)},
      });
}

}  // namespace nyvalo::core

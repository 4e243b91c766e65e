// The cluster configuration file: the worker databases a distributed search fans out to, read
// once from the file that NYVALO_CLUSTER_CONFIG names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace nyvalo::distributed {

// One worker database. Only `addr` ("host:port", the host a name or a literal address) is used;
// the other fields are read and kept.
struct WorkerNode {
  std::string id;
  std::string addr;
  std::string db_path;

  bool operator==(const WorkerNode&) const = default;
};

// The JSON form: all three keys required, each a string.
constexpr auto json_fields(base::json::Tag<WorkerNode>) {
  using namespace base::json::fields;
  return record("WorkerNode",
                required("id", &WorkerNode::id),
                required("addr", &WorkerNode::addr),
                required("db_path", &WorkerNode::db_path));
}

// The whole file. A worker's position in `workers` (file order) is its index for the fan-out.
// Owned by the ClusterClient for the life of the engine.
struct ClusterConfig {
  std::string coordinator_db;
  std::vector<WorkerNode> workers;

  // The configuration from the file NYVALO_CLUSTER_CONFIG names, or none when the variable is
  // unset or not UTF-8, the file cannot be read as UTF-8 text, or its text does not parse.
  // Nothing is reported.
  static std::optional<ClusterConfig> from_env();

  bool operator==(const ClusterConfig&) const = default;
};

// The JSON form: both keys required.
constexpr auto json_fields(base::json::Tag<ClusterConfig>) {
  using namespace base::json::fields;
  return record("ClusterConfig",
                required("coordinator_db", &ClusterConfig::coordinator_db),
                required("workers", &ClusterConfig::workers));
}

// The configuration in the file at `path`, chosen by its extension: "json" reads JSON only,
// "yaml"/"yml" YAML only (compared without regard to ASCII case), anything else YAML and then,
// when that fails, JSON. None on any failure.
std::optional<ClusterConfig> load_cluster_config(const std::filesystem::path& path);

// One YAML document holding the configuration mapping. A scalar counts as text. Listed keys
// given twice and a second document are refused; the parser is asked for two documents at most,
// so its work is bounded by the text however malformed it is.
Result<ClusterConfig> parse_cluster_config_yaml(std::string_view text);

// One JSON value holding the configuration object, nothing but white space after it.
Result<ClusterConfig> parse_cluster_config_json(std::string_view text);

}  // namespace nyvalo::distributed

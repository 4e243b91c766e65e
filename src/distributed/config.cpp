#include "distributed/config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/utf8.h"
#include "core/record_json.h"

namespace nyvalo::distributed {
namespace {

constexpr std::string_view kConfigVariable = "NYVALO_CLUSTER_CONFIG";

// ---- YAML --------------------------------------------------------------------------------

// Parser events thrown away: used to count a text's documents without building them.
class IgnoreEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The value of the member `key` of a mapping, found by walking its pairs: yaml-cpp keeps a
// repeated key as a second pair (and its lookup would silently take the first), so a repeat is
// refused here, as is a missing key.
Result<YAML::Node> unique_member(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  bool seen = false;
  for (const auto& pair : map) {
    const YAML::Node k = pair.first;
    if (!k.IsScalar() || k.Scalar() != key) continue;
    if (seen) return Err("duplicate field `" + std::string(key) + "`");
    found = pair.second;
    seen = true;
  }
  if (!seen) return Err("missing field `" + std::string(key) + "`");
  return found;
}

Result<std::string> yaml_text(const YAML::Node& map, std::string_view key) {
  NYVALO_ASSIGN_OR_RETURN(YAML::Node value, unique_member(map, key));
  if (!value.IsScalar()) return Err(std::string(key) + ": invalid type, expected a string");
  return value.Scalar();
}

Result<WorkerNode> yaml_worker(const YAML::Node& node) {
  if (!node.IsMap()) return Err("workers: invalid type, expected struct WorkerNode");
  WorkerNode worker;
  NYVALO_ASSIGN_OR_RETURN(worker.id, yaml_text(node, "id"));
  NYVALO_ASSIGN_OR_RETURN(worker.addr, yaml_text(node, "addr"));
  NYVALO_ASSIGN_OR_RETURN(worker.db_path, yaml_text(node, "db_path"));
  return worker;
}

Result<ClusterConfig> yaml_config(const YAML::Node& root) {
  if (!root.IsMap()) return Err("invalid type, expected struct ClusterConfig");
  ClusterConfig config;
  NYVALO_ASSIGN_OR_RETURN(config.coordinator_db, yaml_text(root, "coordinator_db"));
  NYVALO_ASSIGN_OR_RETURN(YAML::Node workers, unique_member(root, "workers"));
  if (!workers.IsSequence()) return Err("workers: invalid type, expected a sequence");
  config.workers.reserve(workers.size());
  for (const YAML::Node& node : workers) {
    NYVALO_ASSIGN_OR_RETURN(WorkerNode worker, yaml_worker(node));
    config.workers.push_back(std::move(worker));
  }
  return config;
}

// ---- file --------------------------------------------------------------------------------

// The extension of the path's final name, ASCII letters lower-cased: the text after its last
// dot, none for a name whose only dot is its first character (".yaml") or for "..".
std::optional<std::string> lower_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!base::utf8::is_valid(ext)) return std::nullopt;
  return base::utf8::to_lower_ascii(ext);
}

}  // namespace

Result<ClusterConfig> parse_cluster_config_yaml(std::string_view text) {
  try {
    const std::string owned(text);
    // Counts documents, at most two. A token the document parser cannot place (a stray "," at the
    // top) is never consumed, so each further request "finds" another empty document: the
    // library's load-all loop never ends on such a text, while two requests always do.
    std::istringstream in(owned);
    YAML::Parser parser(in);
    IgnoreEvents ignore;
    if (!parser.HandleNextDocument(ignore)) return Err("no YAML document");
    if (parser.HandleNextDocument(ignore)) return Err("more than one YAML document");
    return yaml_config(YAML::Load(owned));
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Result<ClusterConfig> parse_cluster_config_json(std::string_view text) {
  return core::from_json_text<ClusterConfig>(text);
}

std::optional<ClusterConfig> load_cluster_config(const std::filesystem::path& path) {
  Result<std::vector<uint8_t>> bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::utf8::is_valid(text)) return std::nullopt;

  const std::optional<std::string> ext = lower_extension(path.string());
  Result<ClusterConfig> config = Err("");
  if (ext == "json") {
    config = parse_cluster_config_json(text);
  } else if (ext == "yaml" || ext == "yml") {
    config = parse_cluster_config_yaml(text);
  } else {
    config = parse_cluster_config_yaml(text);
    // When both fail, the JSON error is the one that would be shown; nothing is shown.
    if (!config) config = parse_cluster_config_json(text);
  }
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::optional<ClusterConfig> ClusterConfig::from_env() {
  const char* value = std::getenv(kConfigVariable.data());
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return load_cluster_config(std::filesystem::path(value));
}

}  // namespace nyvalo::distributed

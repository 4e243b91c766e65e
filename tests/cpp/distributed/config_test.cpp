#include "distributed/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include "distributed/client.h"
#include "test_worker.h"

namespace nyvalo::distributed {
namespace {

using testing::TempDir;

constexpr const char* kYaml = R"(coordinator_db: /data/coord
workers:
  - id: w0
    addr: 10.0.0.1:7000
    db_path: /data/w0
  - id: w1
    addr: node-b:7001
    db_path: /data/w1
)";

constexpr const char* kJson =
    R"({"coordinator_db":"/data/coord","workers":[{"id":"w0","addr":"10.0.0.1:7000","db_path":"/data/w0"},)"
    R"({"id":"w1","addr":"node-b:7001","db_path":"/data/w1"}]})";

// Valid JSON that the YAML reader refuses (a surrogate pair written as two escapes).
constexpr const char* kJsonNotYaml =
    R"({"coordinator_db":"/data/coord","note":"\ud83d\ude00","workers":[{"id":"w0","addr":"10.0.0.1:7000","db_path":"/data/w0"}]})";

ClusterConfig expected_two_workers() {
  return ClusterConfig{"/data/coord",
                       {{"w0", "10.0.0.1:7000", "/data/w0"}, {"w1", "node-b:7001", "/data/w1"}}};
}

TEST(ConfigJson, ReadsBothFormsAndNamesTheRecordInErrors) {
  EXPECT_EQ(parse_cluster_config_json(kJson).value(), expected_two_workers());
  EXPECT_EQ(parse_cluster_config_json(R"(["c", [["i", "a", "p"]]])").value(),
            (ClusterConfig{"c", {{"i", "a", "p"}}}));
  const std::pair<const char*, const char*> bad[] = {
      {R"({"coordinator_db":"c","workers":[{"id":"a","addr":"h:1"}]})", "missing field `db_path` at line 1 column 56"},
      {R"({"coordinator_db":"c","workers":[7]})", "invalid type: integer `7`, expected struct WorkerNode at line 1 column 34"},
      {R"({"coordinator_db":"c","workers":{}})", "invalid type: map, expected a sequence at line 1 column 33"},
      {R"(["c"])", "invalid length 1, expected struct ClusterConfig with 2 elements at line 1 column 5"},
      {R"({"coordinator_db":"c","workers":[],"workers":[]})", "duplicate field `workers` at line 1 column 44"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(parse_cluster_config_json(text).error().message, error) << text;
}

class ConfigFiles : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  TempDir dir_;
};

TEST_F(ConfigFiles, ReadsYamlAndJsonByExtension) {
  EXPECT_EQ(load_cluster_config(write("cluster.yaml", kYaml)), expected_two_workers());
  EXPECT_EQ(load_cluster_config(write("cluster.YML", kYaml)), expected_two_workers());
  EXPECT_EQ(load_cluster_config(write("cluster.json", kJson)), expected_two_workers());
  // The extension is compared after lower-casing: JSON only.
  EXPECT_EQ(load_cluster_config(write("cluster.JSON", kJson)), expected_two_workers());
  EXPECT_EQ(load_cluster_config(write("cluster.JSON.yaml-not", kYaml)), expected_two_workers());
  EXPECT_EQ(load_cluster_config(write("c2.json", kYaml)), std::nullopt);
}

TEST_F(ConfigFiles, OtherExtensionsTryYamlThenJson) {
  EXPECT_EQ(load_cluster_config(write("cluster.conf", kJson)), expected_two_workers());
  EXPECT_EQ(load_cluster_config(write("cluster", kYaml)), expected_two_workers());
  // Valid JSON only: the YAML attempt fails, the JSON attempt reads it.
  const std::optional<ClusterConfig> fallback = load_cluster_config(write("cluster.conf2", kJsonNotYaml));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->workers.size(), 1u);
  // A name whose only dot is its first character has no extension.
  EXPECT_TRUE(load_cluster_config(write(".json", kJsonNotYaml)));
  EXPECT_TRUE(load_cluster_config(write(".yaml", kJsonNotYaml)));
  // No JSON fallback for a YAML name.
  EXPECT_EQ(load_cluster_config(write("cluster.yaml", kJsonNotYaml)), std::nullopt);
  EXPECT_EQ(load_cluster_config(write("cluster.yml", kJsonNotYaml)), std::nullopt);
}

TEST_F(ConfigFiles, RefusesWhatTheStructureRefuses) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"no_db_path.yaml", "coordinator_db: c\nworkers:\n  - id: a\n    addr: h:1\n  - id: b\n    addr: h:2\n    db_path: p\n"},
      {"no_db_path.json", R"({"coordinator_db":"c","workers":[{"id":"a","addr":"h:1"}]})"},
      {"no_workers.yaml", "coordinator_db: c\n"},
      {"no_coordinator.json", R"({"workers":[]})"},
      {"dup_top.yaml", "coordinator_db: c\ncoordinator_db: d\nworkers: []\n"},
      {"dup_worker.yaml", "coordinator_db: c\nworkers:\n  - id: a\n    addr: h:1\n    addr: h:2\n    db_path: p\n"},
      {"dup_workers.yaml", "coordinator_db: c\nworkers: []\nworkers: []\n"},
      {"dup_top.json", R"({"coordinator_db":"c","workers":[],"workers":[]})"},
      {"dup_worker.json", R"({"coordinator_db":"c","workers":[{"id":"a","id":"b","addr":"h:1","db_path":"p"}]})"},
      {"two_docs.yaml", "coordinator_db: c\nworkers: []\n---\ncoordinator_db: d\nworkers: []\n"},
      {"empty.yaml", ""},
      {"workers_map.yaml", "coordinator_db: c\nworkers:\n  id: a\n"},
      {"null_addr.yaml", "coordinator_db: c\nworkers:\n  - id: a\n    addr: ~\n    db_path: p\n"},
      {"list_addr.yaml", "coordinator_db: c\nworkers:\n  - id: a\n    addr: [h, 1]\n    db_path: p\n"},
      // In JSON the texts must be strings.
      {"number_id.json", R"({"coordinator_db":"c","workers":[{"id":1,"addr":"h:1","db_path":"p"}]})"},
      {"trailing.json", R"({"coordinator_db":"c","workers":[]} {})"},
      {"top_list.yaml", "- a\n- b\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_cluster_config(write(c.name, c.text)), std::nullopt) << c.name;
  }
}

// Caps this process at `seconds` of wall time and at its present address space plus `extra_bytes`,
// and ends it with status 3 when an allocation fails (code under test could catch the bad_alloc);
// for a child that runs code which may fail to end.
void limit_this_process(unsigned seconds, uint64_t extra_bytes) {
  ::alarm(seconds);
  std::set_new_handler([] { std::_Exit(3); });
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const uint64_t bytes = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
  const struct rlimit limit {bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

// Texts on which the YAML library's load-all never ends: the document parser cannot place the
// stray ",", so it "finds" another empty document there again and again and the list of documents
// grows until memory runs out. Each is loaded in a child held to 20 s and 512 MiB more memory, so a
// return of the fault fails the test instead of hanging it or exhausting the machine.
TEST_F(ConfigFiles, StrayCommasEndInNoConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* texts[] = {",", "[a],", ",,,", "{coordinator_db: c, workers: []},",
                         "coordinator_db: c\nworkers: []\n,\n"};
  for (const char* name : {"cluster.yaml", "cluster.conf"}) {
    for (const char* text : texts) {
      const std::filesystem::path path = write(name, text);
      EXPECT_EXIT(
          {
            limit_this_process(20, uint64_t{512} << 20);
            std::_Exit(load_cluster_config(path).has_value() ? 1 : 0);
          },
          ::testing::ExitedWithCode(0), "")
          << name << ": " << text;
    }
  }
}

TEST_F(ConfigFiles, ExtraKeysAndYamlScalarsAreAccepted) {
  const char* yaml =
      "comment: made by hand\ncoordinator_db: c\nworkers:\n  - id: 1\n    addr: h:1\n    db_path: 2.5\n"
      "    weight: 3\n";
  const std::optional<ClusterConfig> y = load_cluster_config(write("extra.yaml", yaml));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->workers, (std::vector<WorkerNode>{{"1", "h:1", "2.5"}}));
  const char* json =
      R"({"comment":{"nested":[1,2]},"coordinator_db":"c","workers":[{"weight":3,"id":"a","addr":"h:1","db_path":"p"}]})";
  const std::optional<ClusterConfig> j = load_cluster_config(write("extra.json", json));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->workers, (std::vector<WorkerNode>{{"a", "h:1", "p"}}));
}

TEST_F(ConfigFiles, UnreadableFilesGiveNoConfiguration) {
  EXPECT_EQ(load_cluster_config(dir_.path() / "missing.yaml"), std::nullopt);
  EXPECT_EQ(load_cluster_config(dir_.path()), std::nullopt);  // a directory
  EXPECT_EQ(load_cluster_config(""), std::nullopt);
  EXPECT_EQ(load_cluster_config(write("latin1.yaml", "coordinator_db: caf\xe9\nworkers: []\n")), std::nullopt);
}

TEST_F(ConfigFiles, FromEnvReadsTheNamedFile) {
  ::unsetenv("NYVALO_CLUSTER_CONFIG");
  EXPECT_EQ(ClusterConfig::from_env(), std::nullopt);
  EXPECT_FALSE(ClusterClient::from_env());

  ::setenv("NYVALO_CLUSTER_CONFIG", "", 1);
  EXPECT_FALSE(ClusterClient::from_env());

  ::setenv("NYVALO_CLUSTER_CONFIG", write("c.yaml", kYaml).c_str(), 1);
  std::optional<ClusterClient> client = ClusterClient::from_env();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config, expected_two_workers());

  // A path that is not UTF-8 counts as unset.
  const std::string bad_name = (dir_.path() / "c\xff.yaml").string();
  std::ofstream(bad_name) << kYaml;
  ::setenv("NYVALO_CLUSTER_CONFIG", bad_name.c_str(), 1);
  EXPECT_FALSE(ClusterClient::from_env());
  ::unsetenv("NYVALO_CLUSTER_CONFIG");
}

TEST_F(ConfigFiles, EmptyWorkerListAnswersEmptyWithoutConnecting) {
  ::setenv("NYVALO_CLUSTER_CONFIG", write("c.json", R"({"coordinator_db":"c","workers":[]})").c_str(), 1);
  std::optional<ClusterClient> client = ClusterClient::from_env();
  ::unsetenv("NYVALO_CLUSTER_CONFIG");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->config.workers.empty());
  const uint32_t segments[] = {0, 1, 2};
  Result<core::CandidateSet> result = client->segment_bm25_search("t", "q", 10, segments);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace nyvalo::distributed

// Crash test of flushes, replays and deletions as the engine runs them. A writer (this program
// re-run with the CrashWriter filter) opens the database with load_all, adds batches through the
// corpus and flush_new_docs, deletes ids, and reports each operation on a pipe once it returned.
// NYVALO_TEST_CRASH_AT kills it with SIGKILL at one step; the test then reloads the table with
// load_all and checks that no acknowledged document is missing or stored twice, that no
// acknowledged deletion is undone, and that a further writer run continues cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "base/text_format.h"
#include "engine/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/persist/load.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/reader.h"
#include "storage/crash_point.h"

extern char** environ;

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;

constexpr const char* kTable = "t";
constexpr size_t kBatch = 12;
constexpr int kBatches = 5;

// ---- the writer --------------------------------------------------------------------------------

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

#define WRITER_OK(expr)                                    \
  do {                                                     \
    auto writer_status_ = (expr);                          \
    ASSERT_TRUE(writer_status_) << writer_status_.error(); \
  } while (0)

TEST(CrashWriter, Run) {
  const char* root_text = std::getenv("NYVALO_CRASH_WRITER_ROOT");
  const char* fd_text = std::getenv("NYVALO_CRASH_WRITER_FD");
  if (root_text == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by the crash test";
  const Path root(root_text);
  const int fd = std::atoi(fd_text);
  index::CorpusStore corpus;
  WRITER_OK(load_all(root, corpus, 4, nullptr));
  for (int batch = 1; batch <= kBatches; ++batch) {
    const uint64_t since = corpus.next_id(kTable);
    ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(kBatch, 4), 4, {}), kBatch);
    WRITER_OK(flush_new_docs(root, kTable, corpus, since, 4, nullptr, {}));
    report(fd, base::format_text("add {} {}", since, kBatch));
    if (batch % 2 == 0) {
      const std::vector<uint64_t> ids = {since + 1, since - 2};
      report(fd, base::format_text("deleting {} {}", ids[0], ids[1]));
      WRITER_OK(add_tombstones(root, kTable, ids));
      storage::crash_point("writer.deleted");
      report(fd, base::format_text("delete {} {}", ids[0], ids[1]));
    }
  }
}

// ---- the test ----------------------------------------------------------------------------------

// What the writers acknowledged before they died.
struct Acknowledged {
  std::set<uint64_t> rows;
  std::set<uint64_t> deleted;
  std::set<uint64_t> deleting;  // asked for, not acknowledged
};

void parse_reports(const std::string& text, Acknowledged& acked) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    uint64_t a = 0;
    uint64_t b = 0;
    if (kind == "add") {
      words >> a >> b;
      for (uint64_t id = a; id < a + b; ++id) acked.rows.insert(id);
    } else if (kind == "delete") {
      while (words >> a) acked.deleted.insert(a);
    } else if (kind == "deleting") {
      while (words >> a) acked.deleting.insert(a);
    }
  }
}

// Runs the writer with the crash step ("" for none); answers its reports and whether it was killed.
std::pair<std::string, bool> run_writer(const Path& root, const std::string& step) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NYVALO_")) continue;
    env.emplace_back(*e);
  }
  if (!step.empty()) env.push_back("NYVALO_TEST_CRASH_AT=" + step);
  env.push_back("NYVALO_CRASH_WRITER_ROOT=" + root.string());
  env.push_back("NYVALO_CRASH_WRITER_FD=" + std::to_string(fds[1]));
  env.push_back("NYVALO_INGEST_THREADS=2");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashWriter.Run";
  char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string reports;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) reports.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step << " status " << status;
  }
  return {reports, killed};
}

// Reloads the table as an open does and checks what the writers acknowledged.
void check_reloaded(const Path& root, const Acknowledged& acked) {
  index::CorpusStore corpus;
  auto loaded = load_all(root, corpus, 4, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  const std::set<uint64_t> deleted = load_tombstones(root, kTable);

  // No id is stored by two listed segments.
  std::map<uint64_t, int> stored;
  const bool has_manifest = std::filesystem::exists(TableManifestFile::path_for_table(root, kTable));
  for (const std::string& name : has_manifest ? manifest_of(root, kTable).segments : std::vector<std::string>{}) {
    auto docs = storage::columnar::reader::read_segment(segment_path(root, kTable, name));
    ASSERT_TRUE(docs) << name << ": " << docs.error();
    for (const auto& doc : *docs) ++stored[doc.id];
  }
  for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << "id " << id << " stored twice";

  for (uint64_t id : acked.rows) {
    if (acked.deleted.contains(id) || acked.deleting.contains(id)) continue;
    EXPECT_TRUE(corpus.document_view(kTable, id).has_value() && !deleted.contains(id))
        << "acknowledged id " << id << " lost";
  }
  for (uint64_t id : acked.deleted) EXPECT_TRUE(deleted.contains(id)) << "deleted id " << id << " back";
}

class Crash : public engine::testing::RootDir {};

TEST_F(Crash, EveryDurableStepOfFlushReplayAndDeleteLeavesAConsistentTable) {
  // (step of the first run, step of the second run): replay steps only run when a first run left
  // a logged segment the manifest does not list.
  const std::vector<std::pair<std::string, std::string>> plans = {
      {"flush.segment_written", ""},
      {"flush.segment_written:3", ""},
      {"flush.sidecars_written:2", ""},
      {"wal.flush.append", ""},
      {"wal.flush.torn:2", ""},
      {"wal.flush.appended:3", ""},
      {"flush.manifest_save", ""},
      {"flush.manifest_save:4", ""},
      {"flush.manifest_saved:2", ""},
      {"wal.checkpoint.written:3", ""},
      {"tombstones.write", ""},
      {"tombstones.write:2", ""},
      {"writer.deleted", ""},
      {"flush.manifest_save:2", "replay.sidecars_written"},
      {"flush.manifest_save:3", "replay.manifest_save"},
      {"wal.flush.appended:2", "replay.manifest_saved"},
      {"flush.manifest_save", "wal.checkpoint.written"},
  };
  for (const auto& [first, second] : plans) {
    SCOPED_TRACE(first + " then " + second);
    const Path root = root_ / base::format_text("run{}", &first - &plans.front().first);
    std::filesystem::create_directories(root);
    Acknowledged acked;
    auto [reports, killed] = run_writer(root, first);
    EXPECT_TRUE(killed) << "the writer never reached " << first;
    parse_reports(reports, acked);
    if (!second.empty()) {
      auto [more, killed_again] = run_writer(root, second);
      EXPECT_TRUE(killed_again) << "the writer never reached " << second;
      parse_reports(more, acked);
    }
    check_reloaded(root, acked);
    // A further run continues cleanly from what is on disk.
    auto [rest, stopped] = run_writer(root, "");
    EXPECT_FALSE(stopped);
    parse_reports(rest, acked);
    EXPECT_NE(rest.find("add"), std::string::npos);
    check_reloaded(root, acked);
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist

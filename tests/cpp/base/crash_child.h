// Harness of the crash tests: a child process that acknowledges its steps on a pipe and is killed
// with SIGKILL, either by the test or at a NYVALO_TEST_CRASH_AT point of its own. The writer form
// re-runs this test program with a CrashWriter filter; the test then checks what the child left on
// disk against what it acknowledged.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

extern char** environ;

// Fails the writer's test and returns from the enclosing function when the status or result
// holds an error.
#define CRASH_WRITER_OK(expr)                                                               \
  do {                                                                                      \
    auto writer_status_ = (expr);                                                           \
    ASSERT_TRUE(writer_status_) << ::nyvalo::base::testing::error_text(writer_status_.error().message); \
  } while (0)

namespace nyvalo::base::testing {

// The message of a failure, whether it carries a kind or not.
inline const std::string& error_text(const std::string& message) { return message; }
inline const std::string& error_text(const Failure& failure) { return failure.message; }

// A fresh pipe: the child acknowledges on the write end, the parent reads the other.
struct AckPipe {
  int read_fd = -1;
  int write_fd = -1;
};

inline AckPipe open_ack_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return AckPipe{fds[0], fds[1]};
}

// A forked child and the read end of the pipe it acknowledges on; the parent owns both.
struct CrashChild {
  pid_t pid = -1;
  int read_fd = -1;
};

// Forks a child that runs `body` with the pipe's write end and then exits 0 (unless `body` ends
// the process itself); the parent keeps the read end only. A body that does more than system
// calls needs the fork to come before this process starts any thread. A failed fork fails the
// test and answers pid -1.
inline CrashChild start_crash_child(const AckPipe& pipe, const std::function<void(int write_fd)>& body) {
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe.read_fd);
    body(pipe.write_fd);
    ::_exit(0);
  }
  ::close(pipe.write_fd);
  return CrashChild{pid, pipe.read_fd};
}

// Everything the child writes on its pipe until it closes it (by ending).
inline std::string read_acknowledgements(const CrashChild& child) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child.read_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Closes the pipe, waits for the child and answers its wait status (0 when there is no child).
inline int wait_crash_child(const CrashChild& child) {
  ::close(child.read_fd);
  int status = 0;
  if (child.pid > 0) {
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  }
  return status;
}

// Kills the child with SIGKILL, then waits for it as above.
inline int kill_crash_child(const CrashChild& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
  return wait_crash_child(child);
}

// What a CrashWriter run is given: the database root and the descriptor to acknowledge on.
struct CrashWriterArgs {
  std::filesystem::path root;
  int fd = -1;
};

// The writer's arguments; none when this program was not started as a writer.
inline std::optional<CrashWriterArgs> crash_writer_args() {
  const char* root_text = std::getenv("NYVALO_CRASH_WRITER_ROOT");
  const char* fd_text = std::getenv("NYVALO_CRASH_WRITER_FD");
  if (root_text == nullptr || fd_text == nullptr) return std::nullopt;
  return CrashWriterArgs{std::filesystem::path(root_text), std::atoi(fd_text)};
}

// Writes one acknowledgement line on the writer's pipe.
inline void acknowledge(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Calls `take(kind, words)` for each acknowledgement line: its first word and a stream of the
// words after it.
template <class Take>
void for_each_acknowledgement(const std::string& text, Take&& take) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    take(kind, words);
  }
}

// What else a writer run is started with.
struct CrashWriterOptions {
  std::vector<std::string> extra_env;  // further "NAME=value" entries
  bool quiet_stderr = false;           // sends the writer's standard error to /dev/null as well
};

// What a writer run left: its acknowledgements and whether it died by SIGKILL. A writer that was
// not killed must have exited 0.
struct CrashWriterResult {
  std::string reports;
  bool killed = false;
};

// Re-runs this program as the CrashWriter.Run test on `root`, killed at the NYVALO_TEST_CRASH_AT
// point `step` ("" runs it to the end), with no NYVALO_ variable of this process but those of
// `options`, and waits for it to end.
inline CrashWriterResult run_crash_writer(const std::filesystem::path& root, const std::string& step,
                                          const CrashWriterOptions& options = {}) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const AckPipe pipe = open_ack_pipe();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NYVALO_")) continue;
    env.emplace_back(*e);
  }
  if (!step.empty()) env.push_back("NYVALO_TEST_CRASH_AT=" + step);
  env.push_back("NYVALO_CRASH_WRITER_ROOT=" + root.string());
  env.push_back("NYVALO_CRASH_WRITER_FD=" + std::to_string(pipe.write_fd));
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashWriter.Run";
  char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};

  const CrashChild child = start_crash_child(pipe, [&](int) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (options.quiet_stderr) ::dup2(null, 2);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  });
  CrashWriterResult result;
  result.reports = read_acknowledgements(child);
  const int status = wait_crash_child(child);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!result.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step << " status " << status;
  }
  return result;
}

}  // namespace nyvalo::base::testing

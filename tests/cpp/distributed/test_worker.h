// A scripted cluster worker for the tests: a child process serving one TCP listener on
// 127.0.0.1, one connection at a time, each answered as the test's handler says. It logs every
// request frame it reads, so tests can check the order, the worker chosen and the bytes sent.
// The process ends with the test (SIGKILL from the destructor), when its parent is gone, and in
// any case after two minutes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/scratch_dir.h"

namespace nyvalo::distributed::testing {

// A fresh directory, removed with the object.
using TempDir = nyvalo::testing::ScratchDir;

// What the worker does with one connection whose request it has read.
struct Reply {
  enum class Kind { kBytes, kCloseSilently, kHang };
  Kind kind = Kind::kBytes;
  std::string bytes;  // written as they are (a whole frame, or a part of one), then closed
};

inline std::string frame_of(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

inline Reply reply_body(std::string_view body) { return Reply{Reply::Kind::kBytes, frame_of(body)}; }
inline Reply reply_raw(std::string bytes) { return Reply{Reply::Kind::kBytes, std::move(bytes)}; }
inline Reply close_silently() { return Reply{Reply::Kind::kCloseSilently, {}}; }
inline Reply hang() { return Reply{Reply::Kind::kHang, {}}; }

// {"status":"ok","candidates":{"ids":[...],"scores":[...]}}
inline std::string ok_body(const std::vector<uint64_t>& ids, const std::vector<float>& scores) {
  base::json::Writer w;
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("candidates");
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (uint64_t id : ids) w.u64(id);
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (float s : scores) w.f32(s);
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// The fields of a segment_search request body.
struct SearchRequest {
  std::string method;
  std::string table;
  uint32_t segment = 0;
  std::string query;
  uint32_t k = 0;
};

inline SearchRequest parse_search(std::string_view body) {
  using base::json::into;
  using base::json::Presence;
  SearchRequest r;
  auto parsed = base::json::read_document(body, [&](base::json::Cursor& c) {
    return base::json::read_record(c, "SegmentSearch",
                                   {
                                       {"method", Presence::kRequired, into(r.method, base::json::read_string)},
                                       {"table", Presence::kDefaulted, into(r.table, base::json::read_string)},
                                       {"segment", Presence::kDefaulted, into(r.segment, base::json::read_u32)},
                                       {"query", Presence::kDefaulted, into(r.query, base::json::read_string)},
                                       {"k", Presence::kDefaulted, into(r.k, base::json::read_u32)},
                                   });
  });
  if (!parsed) r.method = "unreadable: " + parsed.error().message;
  return r;
}

// Decides the reply from the request body and the number of requests this worker read before.
using Handler = std::function<Reply(const std::string& body, size_t index)>;

// How the worker treats a connection before reading anything.
enum class Accepting {
  kServe,          // read one request frame, log it, answer through the handler
  kHoldUnread,     // accept and keep the connection open without reading (until killed)
  kCloseUnread,    // accept, send end of stream, then close without reading anything
};

class TestWorker {
 public:
  explicit TestWorker(Handler handler, Accepting accepting = Accepting::kServe) {
    log_path_ = dir_.path() / "requests.log";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener, 64) != 0) {
      ADD_FAILURE() << "test worker cannot listen";
      std::abort();
    }
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) serve(listener, parent, handler, accepting);  // never returns
    ::close(listener);
  }
  TestWorker(const TestWorker&) = delete;
  TestWorker& operator=(const TestWorker&) = delete;
  ~TestWorker() { kill(); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // Ends the process at once (its listener closes with it).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  // Every request frame read so far (length prefix included), in order.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    std::ifstream in(log_path_, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos + 8 <= log.size()) {
      const size_t n = std::stoull(log.substr(pos, 8), nullptr, 16);
      out.push_back(log.substr(pos + 8, n));
      pos += 8 + n;
    }
    return out;
  }

  // The segment numbers of the requests read so far, in order.
  std::vector<uint32_t> segments() const {
    std::vector<uint32_t> out;
    for (const std::string& f : frames()) out.push_back(parse_search(std::string_view(f).substr(4)).segment);
    return out;
  }

 private:
  static bool read_exact(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::recv(fd, out + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  static void write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

  [[noreturn]] void serve(int listener, pid_t parent, const Handler& handler, Accepting accepting) {
    ::alarm(120);
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<int> held;
    size_t index = 0;
    while (::getppid() == parent) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (accepting == Accepting::kHoldUnread) {
        held.push_back(fd);
        continue;
      }
      if (accepting == Accepting::kCloseUnread) {
        // End of stream first, then close with the request unread, which resets the
        // connection: the client's next write meets a peer that is gone.
        ::shutdown(fd, SHUT_WR);
        ::usleep(100'000);
        ::close(fd);
        continue;
      }
      char header[4];
      if (!read_exact(fd, header, 4)) {
        ::close(fd);
        continue;
      }
      const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                         static_cast<uint8_t>(header[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
      std::string frame(header, 4);
      frame.resize(4 + static_cast<size_t>(n));
      if (!read_exact(fd, frame.data() + 4, n)) {
        ::close(fd);
        continue;
      }
      char size_text[9];
      std::snprintf(size_text, sizeof(size_text), "%08zx", frame.size());
      (void)!::write(log, size_text, 8);
      (void)!::write(log, frame.data(), frame.size());
      const Reply reply = handler(frame.substr(4), index++);
      if (reply.kind == Reply::Kind::kHang) {
        while (::getppid() == parent) ::sleep(1);
      }
      if (reply.kind == Reply::Kind::kBytes) write_all(fd, reply.bytes);
      ::close(fd);
    }
    ::_exit(0);
  }

  TempDir dir_;
  std::filesystem::path log_path_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nyvalo::distributed::testing

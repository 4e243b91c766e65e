/*
 * Tests rpc::call against a scripted TestWorker child process or a bare loopback socket, then
 * checks either the parsed Response or the exact error text. Every exchange is one frame each way:
 * a 4-byte little-endian length followed by the body, as frame_of builds it. The cases cover the
 * request bytes sent, short and oversized replies, JSON failures, bad or unreachable addresses,
 * each kind of timeout, and a peer that vanishes mid-write. kShort keeps every test that meets a
 * silent peer under a second per bound.
 */
#include "distributed/rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <variant>

#include "base/json_test_util.h"
#include "test_worker.h"

namespace nyvalo::distributed {
namespace {

using namespace std::chrono_literals;
using testing::Accepting;
using testing::Reply;
using testing::TestWorker;

const Request kRequest{Request::SegmentSearch{"docs", 3, "red fox", 10}};

// Short bounds so a test that meets a silent peer ends quickly.
constexpr rpc::Timeouts kShort{500ms, 500ms, 500ms};

// The handler ignores both the body and the request index, so every connection the worker accepts
// gets the same reply.
TestWorker answering(Reply reply) {
  return TestWorker([reply](const std::string&, size_t) { return reply; });
}

TEST(RpcCall, SendsOneFrameAndReadsOneReply) {
  TestWorker worker([](const std::string&, size_t) {
    return testing::reply_body(testing::ok_body({42, 7}, {2.5f, 1.0f}));
  });
  Result<Response> r = rpc::call(worker.addr(), kRequest);
  ASSERT_TRUE(r) << r.error().message;
  const auto& ok = std::get<Response::Ok>(r->body);
  ASSERT_TRUE(ok.candidates);
  EXPECT_EQ(ok.candidates->ids, (std::vector<uint64_t>{42, 7}));
  EXPECT_EQ(ok.candidates->scores, (std::vector<float>{2.5f, 1.0f}));
  // The logged frames keep their length prefix, so this checks that exactly one connection was
  // served and that its bytes equal request_frame(kRequest) byte for byte.
  EXPECT_EQ(worker.frames(), std::vector<std::string>{*request_frame(kRequest)});
}

TEST(RpcCall, ErrorAnswerIsAResponse) {
  TestWorker worker = answering(testing::reply_body(R"({"message":"no such table","status":"error"})"));
  Result<Response> r = rpc::call(worker.addr(), kRequest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<Response::Error>(r->body).message, "no such table");
}

TEST(RpcCall, ShortRepliesFailToFill) {
  // Three ways to run short: the peer closes with nothing, only 2 of the 4 header bytes arrive, or
  // the header announces 10 body bytes and only 5 follow.
  for (const Reply& reply : {testing::close_silently(), testing::reply_raw(std::string("\x05\x00", 2)),
                             testing::reply_raw(std::string("\x0a\x00\x00\x00{\"sta", 9))}) {
    TestWorker worker = answering(reply);
    Result<Response> r = rpc::call(worker.addr(), kRequest, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  }
}

TEST(RpcCall, EmptyBodyIsAParseFailure) {
  TestWorker worker = answering(testing::reply_body(""));
  EXPECT_TRUE(base::testing::FailsWith(rpc::call(worker.addr(), kRequest, kShort), "EOF while parsing a value"));
}

TEST(RpcCall, ReplySizeCapIsCheckedBeforeReading) {
  {
    // One byte over the cap: refused from the header alone (no body follows).
    TestWorker worker = answering(testing::reply_raw(std::string("\x01\x00\x00\x04", 4)));
    // No body follows this header, so only a check on the header alone can give this error; a read
    // of the body would fail to fill instead.
    Result<Response> r = rpc::call(worker.addr(), kRequest, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC response too large");
  }
  {
    // The largest length a 4-byte header can state is refused the same way, before any buffer of
    // that size is made.
    TestWorker worker = answering(testing::reply_raw(std::string("\xff\xff\xff\xff", 4)));
    Result<Response> r = rpc::call(worker.addr(), kRequest, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC response too large");
  }
  {
    // Exactly the cap: a valid reply padded with white space is read whole.
    std::string body = testing::ok_body({5}, {0.5f});
    // JSON allows trailing white space, so padding to exactly kMaxResponseBytes shows that the cap
    // itself is accepted.
    body.resize(kMaxResponseBytes, ' ');
    TestWorker worker = answering(testing::reply_body(body));
    // The bounds are longer than kShort because a reply of the full cap size takes longer to move.
    Result<Response> r = rpc::call(worker.addr(), kRequest, rpc::Timeouts{5s, 5s, 30s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(std::get<Response::Ok>(r->body).candidates->ids, std::vector<uint64_t>{5});
  }
}

TEST(RpcCall, DeepNestingAtTheCapIsAJsonError) {
  std::string body = R"({"status":"ok","padding":)";
  // The rest of the body up to the cap is all '[', so the nesting runs far deeper than the parser
  // allows, while the size check still passes.
  body.resize(kMaxResponseBytes, '[');
  TestWorker worker = answering(testing::reply_body(body));
  EXPECT_TRUE(base::testing::FailsWith(rpc::call(worker.addr(), kRequest, rpc::Timeouts{5s, 5s, 30s}),
                                       "recursion limit exceeded"));
}

TEST(RpcCall, ConnectFailuresNameTheAddress) {
  // A bound port with no listener refuses the connection.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 gets a free port without listening on it; the socket stays open until after
  // the call so that port stays taken.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Result<Response> r = rpc::call(addr, kRequest, kShort);
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect " + addr + ": Connection refused");

  // A missing port, an empty port, a port above 65535, an unclosed bracket and a non-numeric port
  // each fail while the address is parsed.
  for (const char* bad : {"no-port", "127.0.0.1:", "127.0.0.1:65536", "[::1:80", "127.0.0.1:x1"}) {
    Result<Response> b = rpc::call(bad, kRequest, kShort);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message, "connect " + std::string(bad) + ": invalid socket address");
  }
}

TEST(RpcCall, ConnectTimesOutOnAFullBacklog) {
  // A listener that never accepts, its queue already full: new connections get no answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A backlog of 0 plus three non-blocking fillers, the first awaited until connected, leaves no
  // room in the queue, so the next connection gets no answer.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (i == 0) {
      pollfd p{f, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    fillers.push_back(f);
  }
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Only the first bound is short, so the connect step is the one that ends the call.
  Result<Response> r = rpc::call(addr, kRequest, rpc::Timeouts{300ms, 5s, 5s});
  for (int f : fillers) ::close(f);
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect " + addr + ": Connection timed out");
}

TEST(RpcCall, SilentWorkerTimesOut) {
  {
    // The process is stopped: the kernel completes the connection, no reply ever comes.
    TestWorker worker = answering(testing::reply_body(R"({"status":"ok"})"));
    worker.stop();
    Result<Response> r = rpc::call(worker.addr(), kRequest, kShort);
    worker.resume();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC timed out");
  }
  {
    // The worker reads the request and then says nothing.
    TestWorker worker = answering(testing::hang());
    Result<Response> r = rpc::call(worker.addr(), kRequest, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC timed out");
    // One logged frame shows the request arrived, so the timeout came from waiting for the reply.
    EXPECT_EQ(worker.frames().size(), 1u);
  }
  {
    // The worker never reads: a request larger than the socket buffers cannot be written.
    TestWorker worker([](const std::string&, size_t) { return testing::close_silently(); }, Accepting::kHoldUnread);
    // A 32 MiB query cannot fit in the socket buffers of a peer that never reads, so the send
    // blocks until its bound runs out.
    const Request big{Request::SegmentSearch{"docs", 0, std::string(32 << 20, 'q'), 10}};
    Result<Response> r = rpc::call(worker.addr(), big, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "RPC timed out");
  }
}

TEST(RpcCall, PeerGoneWhileWritingNeverRaisesSigpipe) {
  // Default action: a SIGPIPE would end the test program.
  struct sigaction previous {};
  struct sigaction dfl {};
  // With the default action, any SIGPIPE raised by a write would end the whole test program; the
  // previous action is put back at the end.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &previous);
  TestWorker worker([](const std::string&, size_t) { return testing::close_silently(); }, Accepting::kCloseUnread);
  const Request big{Request::SegmentSearch{"docs", 0, std::string(32 << 20, 'q'), 10}};
  // The bounds are long so the error comes from writing to the reset connection, not from a
  // timeout.
  Result<Response> r = rpc::call(worker.addr(), big, rpc::Timeouts{5s, 10s, 10s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Broken pipe");
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace nyvalo::distributed

// Cluster fan-out on loopback: the cost of one RPC exchange beside the worker's own NBM3 search,
// and searches per second of a 16-segment fan-out over 1, 4 and 16 worker processes from 1 and
// from 8 client threads. Workers are child processes of this program, each serving its
// connections on 8 threads from a warm NBM3 image of 100,000 documents (k = 100 per segment).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "distributed/client.h"
#include "distributed/rpc.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/nbm3_search.h"
#include "bm25_corpus.h"

namespace {

using namespace nyvalo;
using namespace nyvalo::index::sparse;

constexpr size_t kDocs = 100'000;
constexpr size_t kTopK = 100;
constexpr int kMaxWorkers = 16;
constexpr int kThreadsPerWorker = 8;

struct Corpus {
  std::vector<uint8_t> image;
  Bm25Nbm3Meta meta;
  std::vector<std::string> queries = bench::corpus_queries(256, 2, 7);

  Corpus() {
    auto encoded = encode_nbm3(bench::corpus_snapshot(kDocs));
    if (!encoded) std::abort();
    image = std::move(*encoded);
    meta = *Bm25Nbm3Meta::parse(image);
  }
  Bm25Nbm3View view() const { return Bm25Nbm3View::over(meta, image); }
};

std::string ok_reply(const core::CandidateSet& hits) {
  base::json::Writer w;
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("candidates");
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (uint64_t id : hits.ids) w.u64(id);
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (float s : hits.scores) w.f32(s);
  w.end_array();
  w.end_object();
  w.end_object();
  std::string body = w.take();
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame + body;
}

bool read_exact(int fd, char* out, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One connection: read the request, answer one frame (searched, or the canned reply), close.
void serve_connection(int fd, const Corpus& corpus, const std::string* canned) {
  char header[4];
  if (read_exact(fd, header, 4)) {
    const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                       static_cast<uint8_t>(header[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
    std::string body(n, '\0');
    if (read_exact(fd, body.data(), n)) {
      std::string reply;
      if (canned != nullptr) {
        reply = *canned;
      } else {
        std::string query;
        uint32_t k = 0;
        auto parsed = base::json::read_document(body, [&](base::json::Cursor& c) {
          using base::json::into;
          using base::json::Presence;
          return base::json::read_record(c, "SegmentSearch",
                                         {{"query", Presence::kRequired, into(query, base::json::read_string)},
                                          {"k", Presence::kRequired, into(k, base::json::read_u32)}});
        });
        reply = parsed ? ok_reply(corpus.view().search(query, k)) : std::string("\x00\x00\x00\x00", 4);
      }
      for (size_t done = 0; done < reply.size();) {
        const ssize_t w = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }
  ::close(fd);
}

// The worker processes, started once (before this process runs any search of its own, so each
// child starts its own thread pool) and ended when the program exits.
struct Workers {
  std::vector<pid_t> pids;
  std::vector<std::string> addrs;  // kMaxWorkers searching workers
  std::string canned_addr;         // a worker answering a fixed 100-candidate reply

  std::string start(const Corpus& corpus, const std::string* canned) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 512) != 0) std::abort();
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreadsPerWorker; ++t) {
        threads.emplace_back([&] {
          while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve_connection(fd, corpus, canned);
          }
        });
      }
      while (::getppid() == parent) ::sleep(1);
      ::_exit(0);
    }
    ::close(listener);
    pids.push_back(pid);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  explicit Workers(const Corpus& corpus) {
    for (int w = 0; w < kMaxWorkers; ++w) addrs.push_back(start(corpus, nullptr));
    canned_addr = start(corpus, &canned_frame());
  }
  ~Workers() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A reply of exactly kTopK candidates, built without searching (no thread pool yet).
  static const std::string& canned_frame() {
    static const std::string frame = [] {
      core::CandidateSet hits;
      for (size_t i = 0; i < kTopK; ++i) hits.push(1'000'000 + i * 37, 20.0f - static_cast<float>(i) * 0.125f);
      return ok_reply(hits);
    }();
    return frame;
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

const Workers& workers() {
  static const Workers w(corpus());
  return w;
}

// The worker's own part: one NBM3 search of k = 100 on the warm image.
void BM_WorkerSearch(benchmark::State& state) {
  workers();
  const Corpus& c = corpus();
  const Bm25Nbm3View view = c.view();
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(view.search(c.queries[q++ % c.queries.size()], kTopK));
}
BENCHMARK(BM_WorkerSearch)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// One exchange with a worker that answers 100 candidates without searching: the protocol's own
// cost (connect, frame out, frame in, parse, close).
void BM_RpcCannedReply(benchmark::State& state) {
  const Workers& w = workers();
  const distributed::Request request{distributed::Request::SegmentSearch{"t", 0, corpus().queries[0], kTopK}};
  for (auto _ : state) {
    auto r = distributed::rpc::call(w.canned_addr, request);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_RpcCannedReply)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// One exchange with a worker that searches its NBM3 image for 100 candidates.
void BM_RpcSearchingWorker(benchmark::State& state) {
  const Workers& w = workers();
  const Corpus& c = corpus();
  size_t q = 0;
  for (auto _ : state) {
    const distributed::Request request{
        distributed::Request::SegmentSearch{"t", 0, c.queries[q++ % c.queries.size()], kTopK}};
    auto r = distributed::rpc::call(w.addrs[0], request);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_RpcSearchingWorker)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// A 16-segment fan-out (k = 100) over range(0) worker processes; items are searches.
void BM_FanOut16Segments(benchmark::State& state) {
  const Workers& w = workers();
  const Corpus& c = corpus();
  distributed::ClusterClient client{distributed::ClusterConfig{"/coord", {}}};
  for (int i = 0; i < state.range(0); ++i) client.config.workers.push_back({std::to_string(i), w.addrs[i], "/db"});
  std::vector<uint32_t> segments(16);
  for (uint32_t s = 0; s < 16; ++s) segments[s] = s;
  size_t q = static_cast<size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    auto r = client.segment_bm25_search("t", c.queries[q++ % c.queries.size()], kTopK, segments);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanOut16Segments)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace

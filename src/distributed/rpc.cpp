/*
 * Carries out one exchange with a worker over a fresh TCP connection. call splits the address,
 * resolves it as a literal first and through the resolver only when that fails, and tries each
 * result with a non-blocking connect bounded by the connect timeout. It then sends the request
 * frame, reads the length header and reads the body. Every wait goes through wait_ready, which
 * polls against an absolute deadline, so partial sends and reads resume until their step's
 * deadline passes.
 */
#include "distributed/rpc.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "base/os_error.h"

namespace nyvalo::distributed::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "RPC timed out";

// Owns one socket descriptor; closes it on every path.
class Socket {
 public:
  // Move-only: a moved-from Socket holds -1, so only one object ever closes a given descriptor.
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Milliseconds left before `deadline` for poll, at least 1 while any time remains; 0 when it
// has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so 0.2 ms left polls for 1 ms rather than 0, which would return at once and spin.
  // The clamp is needed because poll takes an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes (false). Signals restart the
// wait with the time that is left.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout);
    // Any readiness counts, errors and hang-ups included. The next operation on the socket
    // (SO_ERROR, send or recv) reports the actual error.
    if (rc > 0) return true;
    if (rc == 0) continue;  // re-check the clock
    if (errno != EINTR) return Err(base::os_error_text(errno));
  }
}

// Host and port of "host:port" or "[v6-address]:port"; none when the text has no such form.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_address(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080". A ']' that is missing, or not followed by ':',
  // refuses the address.
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // Without brackets the last ':' splits, so "name:80" gives "name" and "80".
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Capping the port at five digits keeps stoul from overflowing. The numeric check then refuses
  // 65536 to 99999.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The addresses of `hp`: a literal address is taken as it is, a name goes to the resolver.
Result<AddrInfoList> resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first call treats the host as a numeric address and does no lookup. EAI_NONAME means the
  // text is not one, so the second call lets the resolver look it up as a name.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno; other codes get their text from gai_strerror.
    return Err(rc == EAI_SYSTEM ? base::os_error_text(errno) : std::string(::gai_strerror(rc)));
  }
  return AddrInfoList(list);
}

// One connection attempt to one address, bounded by `timeout`. The socket is left non-blocking.
Result<Socket> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  Socket s(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (s.fd() < 0) return Err(base::os_error_text(errno));
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) == 0) return s;
  // EINTR is treated like EINPROGRESS: the attempt goes on, and its end is learned by waiting for
  // writability.
  if (errno != EINPROGRESS && errno != EINTR) return Err(base::os_error_text(errno));
  NYVALO_ASSIGN_OR_RETURN(const bool ready, wait_ready(s.fd(), POLLOUT, Clock::now() + timeout));
  if (!ready) return Err(base::os_error_text(ETIMEDOUT));
  int error = 0;
  socklen_t len = sizeof(error);
  // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Err(base::os_error_text(errno));
  if (error != 0) return Err(base::os_error_text(error));
  return s;
}

Result<Socket> connect_to(std::string_view addr, std::chrono::milliseconds timeout) {
  auto fail = [addr](std::string_view why) { return Err("connect " + std::string(addr) + ": " + std::string(why)); };
  const std::optional<HostPort> hp = split_address(addr);
  if (!hp) return fail("invalid socket address");
  Result<AddrInfoList> list = resolve(*hp);
  if (!list) return fail(list.error().message);
  std::string last_error = "could not resolve to any addresses";
  // Addresses are tried in the resolver's order and the first that connects is returned. The
  // message carries the last attempt's failure; the default text stays only when the list holds no
  // address.
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    Result<Socket> s = connect_one(*ai, timeout);
    if (s) return s;
    last_error = std::move(s.error().message);
  }
  return fail(last_error);
}

// Sends all of `bytes` before `deadline`.
Status send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short send advances
    // done and sends the rest, all under the same deadline.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Err("failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NYVALO_ASSIGN_OR_RETURN(const bool ready, wait_ready(fd, POLLOUT, deadline));
      if (!ready) return Err(std::string(kTimedOut));
    } else if (errno != EINTR) {
      return Err(base::os_error_text(errno));
    }
  }
  return {};
}

// Fills all of `out` before `deadline`; the stream ending first is "failed to fill whole buffer".
Status recv_all(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // Zero from recv means the peer closed before size bytes arrived.
      return Err("failed to fill whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NYVALO_ASSIGN_OR_RETURN(const bool ready, wait_ready(fd, POLLIN, deadline));
      if (!ready) return Err(std::string(kTimedOut));
    } else if (errno != EINTR) {
      return Err(base::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

Result<Response> call(std::string_view addr, const Request& request, const Timeouts& timeouts) {
  // The Socket lives to the end of the call, so the descriptor closes on every return, parse
  // failures included.
  NYVALO_ASSIGN_OR_RETURN(const Socket socket, connect_to(addr, timeouts.connect));
  const int fd = socket.fd();
  // The frame leaves in one buffer; no delay waiting on the acknowledgement of a previous write.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  NYVALO_ASSIGN_OR_RETURN(const std::string frame, request_frame(request));
  NYVALO_TRY(send_all(fd, frame, Clock::now() + timeouts.write));

  // One deadline covers header and body together, starting once the send has finished.
  const Clock::time_point read_deadline = Clock::now() + timeouts.read;
  unsigned char header[kFrameHeaderBytes];
  NYVALO_TRY(recv_all(fd, reinterpret_cast<char*>(header), sizeof(header), read_deadline));
  const uint32_t n = decode_frame_length(header);
  // Checked before allocating, so a large announced length never reserves memory. The body is left
  // unread and the socket closes.
  if (n > kMaxResponseBytes) return Err("RPC response too large");
  // Not zero-filled: recv_all either writes all n bytes or the call returns before parsing.
  const std::unique_ptr<char[]> body = std::make_unique_for_overwrite<char[]>(n);
  NYVALO_TRY(recv_all(fd, body.get(), n, read_deadline));
  return parse_response(std::string_view(body.get(), n));
}

}  // namespace nyvalo::distributed::rpc

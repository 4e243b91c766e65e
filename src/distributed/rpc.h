// One request/response exchange with a worker over TCP: connect, send one frame, read one
// frame, close. No connection is reused and nothing is retried.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "distributed/protocol.h"

namespace nyvalo::distributed::rpc {

// Bounds on the waits of one exchange, so a silent worker cannot hold the search forever.
// `connect` applies to each address tried; `write` covers sending the whole request and `read`
// reading the whole reply, each as one deadline over the whole step.
struct Timeouts {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds write{30'000};
  std::chrono::milliseconds read{30'000};
};

// Sends `request` to the worker at `addr` ("host:port"; a literal address skips the resolver)
// and reads its one reply. Failure messages:
//   "connect {addr}: {error}"  resolution, or every address failing or timing out
//   "failed to write whole buffer" / the system's text   sending
//   "failed to fill whole buffer" / the system's text    the reply ends early / reading
//   "RPC timed out"            the write or read deadline passed
//   "RPC response too large"   a reply announcing more than kMaxResponseBytes (left unread)
//   the JSON reader's text     a body that is not one Response
// A Response::Error is an answer, not a failure. Never raises SIGPIPE.
Result<Response> call(std::string_view addr, const Request& request, const Timeouts& timeouts = {});

}  // namespace nyvalo::distributed::rpc

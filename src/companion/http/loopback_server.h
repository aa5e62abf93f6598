// The companion's HTTP server: 127.0.0.1 only, on a port the system chooses, in front of a
// route table. It owns everything a hostile local client could abuse:
// - the request filter, the token and the method check run on the request head before any
//   body byte is read (request_head.h), and any refusal closes the connection;
// - bodies larger than the limit are refused from their declared length or, chunked, as
//   soon as they pass it; only routes that read bodies get one;
// - the header and request time limits are deadlines counted from the request's first byte,
//   not idle times that restart with every byte, so a client that trickles bytes is cut off;
// - connections are served by a pool of workers that grows to a fixed size; idle kept-alive
//   connections give their worker back as soon as other connections wait, so a handful of
//   slow clients cannot starve the page.
// Every answer carries the security headers (no framing, no sniffing, no referrer, no
// caching unless the handler set its own Cache-Control).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "companion/http/routes.h"

namespace ostvald::companion {

struct ServerLimits {
  std::chrono::milliseconds header_timeout{5000};   // request line and headers
  std::chrono::milliseconds request_timeout{15000};  // the whole request, body included
  std::chrono::milliseconds write_timeout{90000};    // the whole response
  std::chrono::milliseconds idle_timeout{60000};     // between requests of a kept-alive connection
  size_t max_head = 64 * 1024;
  size_t max_body = 64 * 1024;
  int max_workers = 64;
  int max_requests_per_connection = 100;
};

class LoopbackServer {
 public:
  // `token` is the session token that token routes require.
  LoopbackServer(RouteTable routes, std::string token, ServerLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on a port the system chooses.
  base::Status Listen();
  // "127.0.0.1:PORT" once listening.
  std::string address() const;
  // Serves until Stop(); returns at once when Stop() came first. Running requests finish.
  base::Status Serve();
  // Safe from any thread, also from a handler, and before Serve().
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostvald::companion

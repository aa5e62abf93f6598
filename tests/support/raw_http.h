// A deliberately dumb HTTP/1.1 client over a plain TCP socket to 127.0.0.1, for tests that
// must send exactly the bytes they mean (malformed framing, near-miss headers, trickled
// requests) and see exactly what comes back, including whether the server closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostvald::testsupport {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (name in any case), empty when absent.
  std::string Header(std::string_view name) const;
};

class RawConnection {
 public:
  static base::Result<RawConnection> Open(int port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  // Sends all bytes; an error when the server has closed or reset the connection.
  base::Status Send(std::string_view bytes);
  // Reads one answer: status line, headers and a body framed by Content-Length (none for
  // the answer to a HEAD request: `head_request`).
  base::Result<HttpAnswer> ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                      bool head_request = false);
  // True when the server closes its side within the timeout (what it still sends is read
  // and dropped).
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  base::Result<std::string> ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a new connection and reads one answer (a request that starts with
// "HEAD " gets no body).
base::Result<HttpAnswer> RoundTrip(int port, std::string_view request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "GET <path> HTTP/1.1" with Host 127.0.0.1:<port> and the extra header lines (each
// without CR LF), then the empty line.
std::string Request(std::string_view method, std::string_view path, int port,
                    const std::vector<std::string>& extra_headers = {}, std::string_view body = {});

}  // namespace ostvald::testsupport

/*
 * Sends prepared request bytes over one loopback TCP socket and parses what comes back. RoundTrip
 * opens a connection, sends and reads one answer, while longer exchanges hold a RawConnection and
 * call its methods in turn. Reading goes through ReadSome, which gives an empty string at end of
 * stream and an error on timeout. ReadAnswer gathers those chunks in pending_ and leaves surplus
 * bytes there, so answers that arrive together can be read one after another.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace ostvald::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The size check must come first, because std::equal reads b as far as a is long. The casts are
// needed since std::tolower is undefined for a negative char.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameIgnoringCase(k, name)) return v;
  return {};
}

base::Result<RawConnection> RawConnection::Open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::ErrnoError("socket", "127.0.0.1", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::ErrnoError("connect", "127.0.0.1:" + std::to_string(port), err));
  }
  return RawConnection(fd);
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // With -1 here the destructor of the moved-from object leaves the descriptor to its new owner.
  other.fd_ = -1;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Unread bytes belong to the stream of the descriptor, so both move together.
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes; each pass drops what was accepted.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process.
base::Status RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("send", "connection", errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return base::Ok();
}

// Waits for data at most until the deadline, then does a single recv of up to 256 KiB. Less than
// one whole millisecond left counts as timed out.
base::Result<std::string> RawConnection::ReadSome(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return base::Fail("timed out");
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, int(left.count()));
  if (r == 0) return base::Fail("timed out");
  if (r < 0) return std::unexpected(base::ErrnoError("poll", "connection", errno));
  // Large reads: a status document runs to megabytes, and the benchmarks time this client.
  std::string buf(size_t(1) << 18, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::unexpected(base::ErrnoError("recv", "connection", errno));
  // When the peer has closed, n is 0 and the result is an empty string, which callers take as end
  // of stream.
  buf.resize(size_t(n));
  return buf;
}

base::Result<HttpAnswer> RawConnection::ReadAnswer(std::chrono::milliseconds timeout, bool head_request) {
  // One deadline covers head and body, so a server that trickles bytes cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  size_t head_end;
  // Searches the gathered bytes, not the latest chunk, so a blank line split between two reads is
  // still found.
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    auto more = ReadSome(deadline);
    if (!more) return base::WrapFail("read answer head", more.error());
    if (more->empty()) return base::Fail("connection closed before an answer");
    pending_ += *more;
  }
  HttpAnswer answer;
  // This view and those cut from it point into pending_, so head parsing has to finish before the
  // erase below.
  std::string_view head = std::string_view(pending_).substr(0, head_end);
  const size_t first_eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_eol);
  if (!status_line.starts_with("HTTP/1.")) return base::Fail("not an HTTP answer: " + std::string(status_line));
  // In "HTTP/1.1 200 OK" the three characters from index 9 are "200".
  answer.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::string_view rest = first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The head was cut before its final CR LF, so the last header line has no line end and
    // finishes the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  }
  pending_.erase(0, head_end + 4);
  // Without a Content-Length the header text is empty, atoll gives 0 and the body is empty.
  const size_t length = head_request ? 0 : size_t(std::atoll(answer.Header("Content-Length").c_str()));
  // Reserving ahead avoids repeated regrowth for large bodies; the cap keeps a huge declared
  // length from reserving more than 1 GiB.
  if (length > pending_.size()) pending_.reserve(std::min<size_t>(length, size_t(1) << 30));
  while (pending_.size() < length) {
    auto more = ReadSome(deadline);
    if (!more) return base::WrapFail("read answer body", more.error());
    if (more->empty()) return base::Fail("connection closed inside the answer body");
    pending_ += *more;
  }
  if (pending_.size() == length) {
    answer.body = std::move(pending_);
    // A moved-from string has unspecified content, so it is cleared before the next read appends
    // to it.
    pending_.clear();
  } else {
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
  }
  return answer;
}

bool RawConnection::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto more = ReadSome(deadline);
    // A reset counts as closed and is recognised by the word in the error text; a timeout or
    // another error gives false.
    if (!more) return more.error().text().find("reset") != std::string::npos;
    if (more->empty()) return true;
  }
}

base::Result<HttpAnswer> RoundTrip(int port, std::string_view request, std::chrono::milliseconds timeout) {
  auto conn = RawConnection::Open(port);
  if (!conn) return std::unexpected(conn.error());
  if (auto s = conn->Send(request); !s) return std::unexpected(s.error());
  return conn->ReadAnswer(timeout, request.starts_with("HEAD "));
}

std::string Request(std::string_view method, std::string_view path, int port,
                    const std::vector<std::string>& extra_headers, std::string_view body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(port) + "\r\n";
  for (const std::string& h : extra_headers) r += h + "\r\n";
  // Content-Length is added only for a non-empty body, so a test that wants another framing header
  // passes it in extra_headers.
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace ostvald::testsupport

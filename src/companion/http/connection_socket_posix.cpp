/*
 * Does the connections' socket work with poll and with recv and send calls that return at once. A
 * caller tries Receive or Send, waits with WaitReadable or WaitWritable on kWouldBlock, then tries
 * again. Nothing is stored between calls.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "companion/http/connection_socket.h"

namespace ostvald::companion::connection_socket {
namespace {

Wait PollFor(Socket s, short events, int timeout_ms) {
  pollfd p{s, events, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // Errors and hang-ups also make poll return above zero, so a broken socket counts as ready and
  // the next recv or send reports the failure.
  if (r > 0) return Wait::kReady;
  if (r == 0 || errno == EINTR) return Wait::kTimeout;
  return Wait::kFailed;
}

// Must directly follow the system call, since another call could overwrite errno. An interrupted
// call counts as kWouldBlock.
long Outcome(ssize_t n) {
  if (n >= 0) return long(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kFailed;
}

}  // namespace

void Prepare(Socket) {}  // every call below asks not to block

Wait WaitReadable(Socket s, int timeout_ms) { return PollFor(s, POLLIN, timeout_ms); }
Wait WaitWritable(Socket s, int timeout_ms) { return PollFor(s, POLLOUT, timeout_ms); }

long Receive(Socket s, char* buf, size_t size) { return Outcome(::recv(s, buf, size, MSG_DONTWAIT)); }
long Send(Socket s, const char* buf, size_t size) {
  return Outcome(::send(s, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool PeerGone(Socket s) {
  // POLLRDHUP is reported even while unread bytes remain; POLLIN alone leaves the answer false.
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ShutdownWrite(Socket s) { ::shutdown(s, SHUT_WR); }
void Close(Socket s) { ::close(s); }

bool Endpoint(Socket s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure `ip` and `port` keep their old values.
  if (rc != 0 || addr.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace ostvald::companion::connection_socket

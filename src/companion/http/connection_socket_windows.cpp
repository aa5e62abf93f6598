#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "companion/http/connection_socket.h"

namespace ostvald::companion::connection_socket {
namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

Wait PollFor(Socket s, short events, int timeout_ms) {
  WSAPOLLFD p{Native(s), events, 0};
  const int r = ::WSAPoll(&p, 1, timeout_ms);
  if (r > 0) return Wait::kReady;
  if (r == 0 || ::WSAGetLastError() == WSAEINTR) return Wait::kTimeout;
  return Wait::kFailed;
}

long Outcome(int n) {
  if (n >= 0) return long(n);
  const int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR ? kWouldBlock : kFailed;
}

}  // namespace

// Winsock has no per-call "do not block" flag: the socket itself is switched. (Writing to a
// closed connection raises no signal there.)
void Prepare(Socket s) {
  u_long on = 1;
  ::ioctlsocket(Native(s), FIONBIO, &on);
}

Wait WaitReadable(Socket s, int timeout_ms) { return PollFor(s, POLLRDNORM, timeout_ms); }
Wait WaitWritable(Socket s, int timeout_ms) { return PollFor(s, POLLWRNORM, timeout_ms); }

long Receive(Socket s, char* buf, size_t size) {
  return Outcome(::recv(Native(s), buf, int(std::min<size_t>(size, 1 << 30)), 0));
}
long Send(Socket s, const char* buf, size_t size) {
  return Outcome(::send(Native(s), buf, int(std::min<size_t>(size, 1 << 30)), 0));
}

// WSAPoll has no read-hang-up event: a readable socket whose next byte is the end of the
// stream (or an error) has been closed by the client.
bool PeerGone(Socket s) {
  WSAPOLLFD p{Native(s), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char c = 0;
  const int n = ::recv(Native(s), &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void ShutdownWrite(Socket s) { ::shutdown(Native(s), SD_SEND); }
void Close(Socket s) { ::closesocket(Native(s)); }

bool Endpoint(Socket s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  const int rc = peer ? ::getpeername(Native(s), reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(Native(s), reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace ostvald::companion::connection_socket

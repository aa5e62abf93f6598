// The few socket calls the loopback server's connections make itself, with a side for each
// system: waits with a time limit, reads and writes that never block (the connection keeps
// its own deadlines), noticing that the client has gone, the half-close, and the addresses.
// Every call answers for one connected socket accepted by the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostvald::companion::connection_socket {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif

enum class Wait { kReady, kTimeout, kFailed };

// Outcomes of Receive and Send besides a count of bytes (Receive's 0 is the client's end of
// its sending).
inline constexpr long kWouldBlock = -1;  // nothing moved now; try again after a wait
inline constexpr long kFailed = -2;      // the connection is broken

// Once, before any other call on a newly accepted socket.
void Prepare(Socket s);
// Until the socket can be read (or has ended) or written, at most `timeout_ms`; a wait cut
// short by a signal counts as a time-out.
Wait WaitReadable(Socket s, int timeout_ms);
Wait WaitWritable(Socket s, int timeout_ms);
long Receive(Socket s, char* buf, size_t size);
// Never raises a signal when the client has gone.
long Send(Socket s, const char* buf, size_t size);
// The client has closed its side or the connection broke; pipelined bytes waiting to be
// read do not count.
bool PeerGone(Socket s);
void ShutdownWrite(Socket s);
void Close(Socket s);
// The IPv4 address and port of the client (`peer`) or of this end; false when unknown.
bool Endpoint(Socket s, bool peer, std::string& ip, int& port);

}  // namespace ostvald::companion::connection_socket

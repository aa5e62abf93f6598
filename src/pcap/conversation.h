// TCP conversations of a whole capture: packets grouped by endpoint pair, the TLS ones
// marked, the client side found, and each direction's byte stream rebuilt.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pcap/ip_addr.h"
#include "pcap/packet.h"

namespace ostvald::pcap {

// Both directions of one conversation's bytes.
struct Streams {
  base::Bytes client_to_server;
  base::Bytes server_to_client;
};

class DirectionStream;

struct Conversation {
  Endpoint a;  // the lesser endpoint of the pair
  Endpoint b;  // the greater one
  std::vector<Packet> packets;  // both directions, in capture order
  int64_t bytes = 0;            // payload bytes of all packets
  bool tls = false;             // the first payload of 3 bytes or more opens a TLS handshake record

  // The client's address. With an explicit address (not empty) it must be the address of A
  // or B; otherwise it is the address of ClientEndpoint().
  base::Result<IPAddr> Client(const IPAddr& explicit_client = {}) const;

  // The client's endpoint (address and port): the sender of the first SYN without ACK;
  // failing that, when both ends share one address (a capture on the loopback interface, a
  // game routed through a local proxy), the one end that is not on a game server port;
  // otherwise the one endpoint whose address is local (private, loopback or link-local).
  base::Result<Endpoint> ClientEndpoint() const;

  // Rebuilds each direction: client-to-server holds the packets sent from the `client`
  // endpoint, the other stream everything else. Ends are told apart by address and port,
  // so a conversation whose two ends share an address splits as well. Offsets count from the lowest sequence number, with
  // sequence numbers compared as serial numbers relative to the direction's first segment,
  // so a stream that wraps past 2^32 stays contiguous. A later copy of a byte overwrites an
  // earlier one; holes are zero bytes. See kHoleAllowanceFloor for the bound on a buffer.
  Streams Reassemble(const Endpoint& client) const;
  // One direction of the same reassembly, to be read in windows.
  DirectionStream ClientToServer(const Endpoint& client) const;
  DirectionStream ServerToClient(const Endpoint& client) const;
};

// One direction of a conversation as Reassemble rebuilds it, read window by window, so that
// a long stream is never held whole: the bytes of [from, from + n) are exactly those the
// whole stream holds there. Refers to the conversation's packets, which must outlive it.
class DirectionStream {
 public:
  int64_t size() const { return size_; }
  // The bytes of [from, from + n) clipped to the stream, into `out` (its capacity is reused).
  void Read(int64_t from, int64_t n, base::Bytes& out) const;
  base::Bytes ReadAll() const;

  // When the stream first held every byte before an offset: for each offset, the capture
  // time of the segment that completed the bytes before it (bytes that never arrived, the
  // holes, aside). A frame decoded from the stream happened at the time of its end offset.
  class CompletionTimes {
   public:
    // Nanoseconds since 1970, or kNoPacketTime when no segment before `end` has a time.
    int64_t At(int64_t end) const;

   private:
    friend class DirectionStream;
    // (first new offset of a segment, latest time of the segments up to it), by offset.
    std::vector<std::pair<int64_t, int64_t>> steps_;
  };
  CompletionTimes Completion() const;

  struct Segment {
    int64_t offset;  // in the rebuilt direction
    base::ByteView payload;
    int64_t time_ns;  // the packet's capture time
  };

 private:
  friend struct Conversation;
  DirectionStream(std::vector<Segment> segments, int64_t size) : segments_(std::move(segments)), size_(size) {}
  std::vector<Segment> segments_;  // in capture order: a later copy of a byte wins
  int64_t size_ = 0;
};

// The game's built-in server ports; the end of a same-address conversation on one of them is
// the server.
inline constexpr uint16_t kGameServerPorts[] = {10012, 11813, 12051};
bool IsGameServerPort(uint16_t port);

// A direction may span at most its payload bytes plus max(payload bytes, this) of sequence
// space. When its segments spread wider (a corrupt file, or unrelated segments reusing the
// ports), the window of that length holding the most payload is kept and segments starting
// outside it are dropped, so a small file can never make the reassembly allocate gigabytes.
inline constexpr int64_t kHoleAllowanceFloor = int64_t(1) << 20;

// Groups packets by endpoint pair in one pass. Sorted: non-TLS first, then more payload
// bytes first, then by the text form of A, then of B.
std::vector<Conversation> Conversations(const std::vector<Packet>& packets);

}  // namespace ostvald::pcap

// The live session's intake: the new packets of the growing raw file, sorted into TCP
// conversations whose two streams are reassembled across polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/error.h"
#include "capture/live_stream.h"
#include "pcap/packet.h"
#include "pcap/tail.h"

namespace ostvald::capture {

inline constexpr size_t kMaxEarlyPackets = 64;
inline constexpr int64_t kStuckUndecodedBytes = 64;

// One TCP conversation as the live session sees it.
struct LiveConv {
  pcap::Endpoint a, b;  // A the lesser
  pcap::Endpoint client;  // address and port: both ends may share an address
  bool client_ok = false;
  TcpStream s2c, c2s;
  int64_t s2c_at = 0;      // offset in s2c up to which decoded frames are committed to the store
  int64_t pending_at = 0;  // offset in s2c up to which frames are decoded but not yet committed
  bool tls_known = false, is_tls = false;
  bool skip_c2s = false;
  int64_t pkts = 0;
  std::deque<pcap::Packet> early;  // held until the client side is known
  int64_t dropped_seen = 0;         // held segments the server stream had given up, as last seen

  bool Plain() const { return client_ok && !is_tls; }
};

class LiveIntake {
 public:
  // Reads the packets added to `raw` since the last call into their conversations; the
  // number read.
  base::Result<size_t> ReadNew(const std::string& raw);

  std::map<std::string, LiveConv>& convs() { return convs_; }
  const std::map<std::string, LiveConv>& convs() const { return convs_; }
  int64_t packets_seen() const { return packets_seen_; }
  // True once after packets were dropped while their conversation's client was unknown.
  bool TakeLoss();

  // A plain conversation holds more server bytes than the decoder has committed.
  bool InputWaiting() const;
  // Decoded frames are committed: their bytes leave the server streams.
  void CommitPending();
  // Everything is decoded again from the start of what the streams hold.
  void ResetOffsets();
  // The login has been read: client streams are not kept any more.
  void DropClientStreams();

 private:
  void Ingest(const pcap::Packet& packet);
  static void Offer(LiveConv& conv, const pcap::Packet& packet);

  pcap::ClassicTail tail_;
  std::map<std::string, LiveConv> convs_;
  int64_t packets_seen_ = 0;
  bool lost_ = false;
};

}  // namespace ostvald::capture

#include "capture/live_intake.h"

#include <algorithm>
#include <utility>

#include "pcap/conversation.h"

namespace ostvald::capture {

base::Result<size_t> LiveIntake::ReadNew(const std::string& raw) {
  auto packets = tail_.ReadNew(raw);
  if (!packets) return std::unexpected(packets.error());
  packets_seen_ += int64_t(packets->size());
  for (const pcap::Packet& p : *packets) Ingest(p);
  return packets->size();
}

bool LiveIntake::TakeLoss() { return std::exchange(lost_, false); }

bool LiveIntake::InputWaiting() const {
  return std::any_of(convs_.begin(), convs_.end(), [](const auto& entry) {
    const LiveConv& conv = entry.second;
    return conv.Plain() && int64_t(conv.s2c.bytes().size()) - conv.s2c_at > kStuckUndecodedBytes;
  });
}

void LiveIntake::CommitPending() {
  for (auto& [key, conv] : convs_) {
    conv.s2c_at = std::max(conv.s2c_at, conv.pending_at);
    if (conv.s2c_at > 0) {
      conv.s2c.TrimFront(conv.s2c_at);
      conv.s2c_at = conv.pending_at = 0;
    }
  }
}

void LiveIntake::ResetOffsets() {
  for (auto& [key, conv] : convs_) conv.s2c_at = conv.pending_at = 0;
}

void LiveIntake::DropClientStreams() {
  for (auto& [key, conv] : convs_) {
    conv.skip_c2s = true;
    conv.c2s = TcpStream();
  }
}

void LiveIntake::Ingest(const pcap::Packet& packet) {
  pcap::Endpoint a = packet.Src(), b = packet.Dst();
  if (b < a) std::swap(a, b);
  auto [it, created] = convs_.try_emplace(a.String() + "|" + b.String());
  LiveConv& conv = it->second;
  if (created) {
    conv.a = a;
    conv.b = b;
    // A connection opened once the decoder exists (a reconnect) keeps its client stream only
    // until its login has been read (see LiveSession::CheckReconnectLogin).
  }
  ++conv.pkts;
  if (conv.client_ok) {
    Offer(conv, packet);
    return;
  }
  if (conv.early.size() >= kMaxEarlyPackets) {
    conv.early.pop_front();
    lost_ = true;
  }
  conv.early.push_back(packet);
  if (packet.syn && !packet.ack) {
    conv.client = packet.Src();
    conv.client_ok = true;
  } else if (conv.early.size() >= 2) {
    pcap::Conversation c;
    c.a = conv.a;
    c.b = conv.b;
    c.packets.assign(conv.early.begin(), conv.early.end());
    if (auto client = c.ClientEndpoint(); client && client->addr.IsValid()) {
      conv.client = *client;
      conv.client_ok = true;
    }
  }
  if (conv.client_ok) {
    for (const pcap::Packet& p : conv.early) Offer(conv, p);
    conv.early.clear();
  }
}

void LiveIntake::Offer(LiveConv& conv, const pcap::Packet& packet) {
  if (packet.payload.empty()) return;
  if (!conv.tls_known && packet.payload.size() >= 3) {
    conv.is_tls = packet.payload[0] == 0x16 && packet.payload[1] == 0x03;
    conv.tls_known = true;
  }
  if (conv.is_tls) return;
  if (packet.src_port == conv.client.port && packet.src_ip == conv.client.addr) {
    if (!conv.skip_c2s) conv.c2s.Offer(packet.seq, packet.payload);
  } else {
    conv.s2c.Offer(packet.seq, packet.payload);
  }
}

}  // namespace ostvald::capture

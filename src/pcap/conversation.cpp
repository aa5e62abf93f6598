/*
 * Groups packets into conversations whatever their direction, works out which end is the client,
 * and rebuilds the bytes each side sent. The usual path is Conversations, then ClientEndpoint,
 * then ClientToServer or ServerToClient with that endpoint. Those two pick their segments through
 * KeptSegments and wrap them in a DirectionStream, which copies bytes out on Read and tells
 * through Completion when they had arrived.
 */
#include "pcap/conversation.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "pcap/huge_pages.h"

namespace ostvald::pcap {

namespace {

// Conversations puts the smaller endpoint first, so both directions give the same key.
struct PairKey {
  Endpoint a;
  Endpoint b;
  bool operator==(const PairKey&) const = default;
};

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

uint64_t HashEndpoint(uint64_t h, const Endpoint& e) {
  uint64_t lo, hi;
  std::memcpy(&lo, e.addr.data(), 8);
  std::memcpy(&hi, e.addr.data() + 8, 8);
  return Mix(Mix(Mix(h, lo), hi), uint64_t(e.port) << 8 | uint64_t(e.addr.family()));
}

struct PairKeyHash {
  size_t operator()(const PairKey& k) const { return size_t(HashEndpoint(HashEndpoint(0, k.a), k.b)); }
};

// Matches a packet in the same or the opposite direction. When source and destination port are
// equal, the first branch also takes reversed packets and answers false; that costs Conversations
// a lookup but does not split the conversation.
bool SamePair(const Packet& x, const Packet& y) {
  if (x.src_port == y.src_port && x.dst_port == y.dst_port) return x.src_ip == y.src_ip && x.dst_ip == y.dst_ip;
  return x.src_port == y.dst_port && x.dst_port == y.src_port && x.src_ip == y.dst_ip && x.dst_ip == y.src_ip;
}

// Reads two bytes without checking the length, so the caller must make sure they are there. They
// are the handshake record type and the major version of a TLS record.
bool LooksLikeTls(base::ByteView payload) { return payload[0] == 0x16 && payload[1] == 0x03; }

// The kept segments of the payload-carrying packets for which `mine` holds, with their
// offsets in the rebuilt direction, in capture order.
template <typename Pred>
std::vector<DirectionStream::Segment> KeptSegments(const std::vector<Packet>& packets, Pred mine, int64_t* size) {
  *size = 0;
  const Packet* first = nullptr;
  int64_t lo = 0, hi = 0, payload = 0;
  size_t count = 0;
  for (const Packet& p : packets) {
    if (p.payload.empty() || !mine(p)) continue;
    if (!first) first = &p;
    // The unsigned difference read as a signed 32-bit number survives the wrap of sequence
    // numbers: 0x00000010 after 0xFFFFFFF0 gives 32. A packet that belongs before the first
    // captured one gets a negative offset.
    const int64_t rel = int32_t(p.seq - first->seq);
    lo = std::min(lo, rel);
    hi = std::max(hi, rel + int64_t(p.payload.size()));
    payload += int64_t(p.payload.size());
    ++count;
  }
  if (!first) return {};
  const uint32_t ref = first->seq;
  auto rel_of = [ref](const Packet& p) { return int64_t(int32_t(p.seq - ref)); };

  // Holes may take as much room as the payload, or the floor if that is more. The limit also
  // bounds the size of the rebuilt direction, so one stray sequence number cannot stretch it to
  // gigabytes.
  const int64_t window = payload + std::max(payload, kHoleAllowanceFloor);
  int64_t start = lo;  // kept: packets whose relative offset lies in [start, start + window)
  if (hi - lo > window) {
    // Too wide to be one stream: keep the window that holds the most payload.
    std::vector<std::pair<int64_t, int64_t>> spans;  // (relative offset, payload length)
    spans.reserve(count);
    for (const Packet& p : packets)
      if (!p.payload.empty() && mine(p)) spans.emplace_back(rel_of(p), int64_t(p.payload.size()));
    std::sort(spans.begin(), spans.end());
    int64_t best = -1, sum = 0;
    // A sliding window over the sorted spans: i is its left edge, j the first span not yet
    // counted, sum the payload between them. For a window of 200 and spans (0,10), (50,20),
    // (500,60), the sums are 30, 20 and 60, so start becomes 500. Since j never moves back, the
    // pass is linear.
    for (size_t i = 0, j = 0; i < spans.size(); ++i) {
      // Spans with the same offset were counted and dropped together with the first of them.
      if (i > 0 && spans[i].first == spans[i - 1].first) continue;
      for (; j < spans.size() && spans[j].first < spans[i].first + window; ++j) sum += spans[j].second;
      if (sum > best) best = sum, start = spans[i].first;
      // Leaving offset spans[i].first: drop every span that starts there.
      for (size_t k = i; k < spans.size() && spans[k].first == spans[i].first; ++k) sum -= spans[k].second;
    }
  }

  std::vector<DirectionStream::Segment> kept;
  kept.reserve(count);
  for (const Packet& p : packets) {
    if (p.payload.empty() || !mine(p)) continue;
    const int64_t rel = rel_of(p) - start;
    // Only a segment's start is tested, so the last one may reach past the window, and size grows
    // with it.
    if (rel < 0 || rel >= window) continue;
    kept.push_back({rel, p.payload, p.time_ns});
    *size = std::max(*size, rel + int64_t(p.payload.size()));
  }
  return kept;
}

}  // namespace

// The first pass assigns each packet to a conversation and counts; the second copies the packets,
// in capture order, into vectors reserved at that size.
std::vector<Conversation> Conversations(const std::vector<Packet>& packets) {
  std::unordered_map<PairKey, uint32_t, PairKeyHash> index;
  std::vector<Conversation> convs;
  std::vector<uint32_t> conv_of(packets.size());
  std::vector<size_t> counts;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    // Segments of one conversation tend to come in runs: skip the lookup for those.
    if (i > 0 && SamePair(p, packets[i - 1])) {
      conv_of[i] = conv_of[i - 1];
      ++counts[conv_of[i]];
      continue;
    }
    Endpoint src = p.Src(), dst = p.Dst();
    PairKey key = dst < src ? PairKey{dst, src} : PairKey{src, dst};
    auto [it, added] = index.try_emplace(key, uint32_t(convs.size()));
    if (added) {
      Conversation& c = convs.emplace_back();
      c.a = key.a;
      c.b = key.b;
      counts.push_back(0);
    }
    conv_of[i] = it->second;
    ++counts[it->second];
  }
  for (size_t c = 0; c < convs.size(); ++c) {
    // The reserve must precede the advice, which needs the allocated memory, and the later
    // push_back calls then fill it without moving it.
    convs[c].packets.reserve(counts[c]);
    AdviseHugePages(convs[c].packets.data(), counts[c] * sizeof(Packet));
  }

  std::vector<bool> tls_decided(convs.size(), false);
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    Conversation& c = convs[conv_of[i]];
    c.packets.push_back(p);
    c.bytes += int64_t(p.payload.size());
    // The first payload of at least three bytes decides for good; shorter ones leave the question
    // open.
    if (!tls_decided[conv_of[i]] && p.payload.size() >= 3) {
      tls_decided[conv_of[i]] = true;
      c.tls = LooksLikeTls(p.payload);
    }
  }

  // Sort through an index so each conversation's text forms are made once.
  struct SortKey {
    bool tls;
    int64_t bytes;
    std::string a, b;
    uint32_t conv;
  };
  std::vector<SortKey> keys;
  keys.reserve(convs.size());
  for (uint32_t c = 0; c < convs.size(); ++c)
    keys.push_back({convs[c].tls, convs[c].bytes, convs[c].a.String(), convs[c].b.String(), c});
  // Plain conversations come before TLS ones, then larger before smaller. The texts break ties,
  // because std::sort keeps no order among equals.
  std::sort(keys.begin(), keys.end(), [](const SortKey& x, const SortKey& y) {
    if (x.tls != y.tls) return !x.tls;
    if (x.bytes != y.bytes) return x.bytes > y.bytes;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
  std::vector<Conversation> sorted;
  sorted.reserve(convs.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(convs[k.conv]));
  return sorted;
}

bool IsGameServerPort(uint16_t port) {
  return std::find(std::begin(kGameServerPorts), std::end(kGameServerPorts), port) != std::end(kGameServerPorts);
}

// An explicit address that is neither end is an error, not a reason to guess. Only an address is
// returned, so with both ends on one host it does not tell them apart; ClientEndpoint does.
base::Result<IPAddr> Conversation::Client(const IPAddr& explicit_client) const {
  if (explicit_client.IsValid()) {
    if (explicit_client == a.addr || explicit_client == b.addr) return explicit_client;
    return base::Failf("pcap: -client {} is not an endpoint of this conversation ({} <-> {})",
                       explicit_client.String(), a.addr.String(), b.addr.String());
  }
  auto client = ClientEndpoint();
  if (!client) return std::unexpected(std::move(client.error()));
  return client->addr;
}

// Goes from the strongest sign to the weakest: a SYN without ACK comes from the side that opens
// the connection, then ports or local addresses are compared. If neither settles it, the result is
// an error.
base::Result<Endpoint> Conversation::ClientEndpoint() const {
  for (const Packet& p : packets)
    if (p.syn && !p.ack) return p.Src();
  if (a.addr == b.addr) {
    // Both ends on one host: only the port can tell the game server from its client.
    const bool a_game = IsGameServerPort(a.port), b_game = IsGameServerPort(b.port);
    // The end on the game port is the server, so the other one is returned.
    if (a_game != b_game) return a_game ? b : a;
    return base::Failf(
        "pcap: could not infer the client side of {} <-> {} (no captured SYN, and both/neither end is on a game "
        "port)",
        a.String(), b.String());
  }
  const bool a_local = a.addr.IsLocal(), b_local = b.addr.IsLocal();
  if (a_local != b_local) return a_local ? a : b;
  return base::Fail(
      "pcap: could not infer the client side (no captured SYN, and both/neither endpoint is a private address); "
      "pass -client explicitly");
}

namespace {

// The port is compared too, since on one host the address alone would match both directions.
bool FromEndpoint(const Packet& p, const Endpoint& e) { return p.src_port == e.port && p.src_ip == e.addr; }

}  // namespace

DirectionStream Conversation::ClientToServer(const Endpoint& client) const {
  int64_t size = 0;
  auto kept = KeptSegments(packets, [&](const Packet& p) { return FromEndpoint(p, client); }, &size);
  return DirectionStream(std::move(kept), size);
}

DirectionStream Conversation::ServerToClient(const Endpoint& client) const {
  int64_t size = 0;
  // Everything not sent by the client counts as the server's, so client must be one of the two
  // ends; otherwise both directions would mix here.
  auto kept = KeptSegments(packets, [&](const Packet& p) { return !FromEndpoint(p, client); }, &size);
  return DirectionStream(std::move(kept), size);
}

Streams Conversation::Reassemble(const Endpoint& client) const {
  return Streams{ClientToServer(client).ReadAll(), ServerToClient(client).ReadAll()};
}

// Out-of-range requests are cut, not refused: with a size of 100, from 90 and n 50 give 10 bytes,
// and a negative n gives none.
void DirectionStream::Read(int64_t from, int64_t n, base::Bytes& out) const {
  from = std::clamp<int64_t>(from, 0, size_);
  const int64_t to = from + std::clamp<int64_t>(n, 0, size_ - from);
  // Holes stay zero; every segment overlapping the window is laid down in capture order.
  out.assign(size_t(to - from), 0);
  for (const Segment& s : segments_) {
    // Cuts the segment to the window. For a read of [100, 200) and 50 bytes at offset 80, payload
    // bytes 20 to 49 land at the start of out. Where segments overlap, the one captured later
    // wins.
    const int64_t lo = std::max(from, s.offset), hi = std::min(to, s.offset + int64_t(s.payload.size()));
    if (lo < hi) std::memcpy(out.data() + (lo - from), s.payload.data() + (lo - s.offset), size_t(hi - lo));
  }
}

DirectionStream::CompletionTimes DirectionStream::Completion() const {
  // In offset order (earlier copies first among equal offsets), a segment completes the
  // bytes it adds beyond those before it; a copy of bytes already there (a retransmission)
  // adds none and does not move the time.
  std::vector<uint32_t> order(segments_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_offset = [this](uint32_t x, uint32_t y) {
    return segments_[x].offset != segments_[y].offset ? segments_[x].offset < segments_[y].offset : x < y;
  };
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) std::sort(order.begin(), order.end(), by_offset);
  CompletionTimes times;
  times.steps_.reserve(order.size());
  int64_t covered = 0, latest = kNoPacketTime;
  for (uint32_t i : order) {
    const Segment& s = segments_[i];
    const int64_t end = s.offset + int64_t(s.payload.size());
    if (end <= covered) continue;
    // Bytes are complete only once the slowest segment before them has arrived, so the time never
    // falls. Three 100-byte segments at 0, 100 and 200 with times 5, 9 and 7 give the steps (0,5),
    // (100,9), (200,9).
    latest = std::max(latest, s.time_ns);
    times.steps_.emplace_back(std::max(s.offset, covered), latest);
    covered = end;
  }
  return times;
}

// Steps start at growing offsets, which the binary search needs. With steps (0,5) and (100,9), an
// end of 100 gives 5, since byte 99 is the last one needed, and 101 gives 9. An end of 0 gives
// kNoPacketTime.
int64_t DirectionStream::CompletionTimes::At(int64_t end) const {
  // The last step that starts before `end`.
  auto it = std::partition_point(steps_.begin(), steps_.end(), [end](const auto& s) { return s.first < end; });
  return it == steps_.begin() ? kNoPacketTime : std::prev(it)->second;
}

base::Bytes DirectionStream::ReadAll() const {
  base::Bytes out;
  // Reserved up front so that the advice covers the memory Read fills; its assign fits the
  // capacity and does not reallocate.
  out.reserve(size_t(size_));
  AdviseHugePages(out.data(), out.capacity());
  Read(0, size_, out);
  return out;
}

}  // namespace ostvald::pcap

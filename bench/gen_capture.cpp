// Writes a large synthetic capture for the throughput benchmark: thousands of TCP
// conversations, interleaved in time, most of them plain game-like request/response traffic
// with realistic segment sizes (small requests, replies cut at a 1448-byte MSS, pure ACKs),
// a share of TLS connections and IPv6, the odd retransmission and lost segment.
//
//   gen_capture OUT.pcap SIZE_MB [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/pcap_writer.h"

namespace ts = ostvald::testsupport;
using ostvald::base::Bytes;

namespace {

// Xorshift generator: each call folds three shifted copies into the 64-bit state and returns it,
// so one seed replays the same sequence of draws.
class Rng {
 public:
  // An all-zero state would yield zeros for ever, since shifts and xors of zero stay zero; the
  // added 1 gives seed 0 the state 1.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
  // Both ends are included: Between(40, 400) is 40 + Below(361), so 40 to 400. lo must not exceed
  // hi, and the span must not wrap to 0, because Below divides by it.
  uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  // The argument counts tenths of a percent: 150 means 15 %, 2 means 0.2 %.
  bool Chance(uint32_t percent_tenths) { return Below(1000) < percent_tenths; }

 private:
  uint64_t s_;
};

constexpr uint32_t kMss = 1448;

struct Conn {
  std::string client, server;
  uint16_t client_port, server_port;
  // The next sequence number of each side. They start at random values and wrap modulo 2^32, as
  // TCP numbers do.
  uint32_t client_seq, server_seq;
  int64_t budget;  // payload bytes still to send
  bool tls;
  bool started = false;
};

// Builds records in memory and hands them to the file in large blocks. It does not own the file,
// so it must be destroyed, which flushes the rest, before the file is closed. It shares the
// caller's Rng, so an extra draw here changes every later choice.
class Writer {
 public:
  Writer(FILE* out, Rng& rng) : out_(out), rng_(rng) {
    buf_ = ts::ClassicGlobalHeader(ts::kLinkEthernet);
    // One megabyte of random bytes is drawn once; segments then copy slices of it instead of
    // drawing each payload byte.
    payload_pool_.resize(1 << 20);
    for (auto& b : payload_pool_) b = uint8_t(rng_.Next());
  }
  ~Writer() { Flush(); }

  void Segment(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport, uint32_t seq,
               uint32_t ack, uint8_t flags, size_t len, const uint8_t* fixed_prefix = nullptr, size_t prefix_len = 0) {
    ts::TcpSegment s{src, sport, dst, dport, seq, ack, flags, {}, {}};
    // Keeps the slice inside the pool: with len 1448 the start is at most 1047126 of 1048576. len
    // must stay below the pool size minus one.
    const size_t start = rng_.Below(uint32_t(payload_pool_.size() - len - 1));
    s.payload.assign(payload_pool_.begin() + std::ptrdiff_t(start), payload_pool_.begin() + std::ptrdiff_t(start + len));
    for (size_t i = 0; i < prefix_len && i < len; ++i) s.payload[i] = fixed_prefix[i];
    const Bytes frame = ts::BuildFrame(ts::kLinkEthernet, ts::BuildIpPacket(s));
    ts::AppendClassicRecord(buf_, frame, now_nanos_);
    // Time moves on by 1 to 200 microseconds after each record, so timestamps rise strictly in
    // file order.
    now_nanos_ += rng_.Between(1000, 200000);
    // 16 bytes of record header precede each frame; written() adds the 24 bytes of the global
    // header.
    written_ += 16 + frame.size();
    if (buf_.size() > (8 << 20)) Flush();
  }
  void Flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) {
      std::perror("gen_capture: write");
      std::exit(1);
    }
    buf_.clear();
  }
  uint64_t written() const { return written_ + 24; }

 private:
  FILE* out_;
  Rng& rng_;
  Bytes buf_;
  Bytes payload_pool_;
  uint64_t now_nanos_ = 1700000000ULL * 1000000000ULL;
  uint64_t written_ = 0;
};

Conn NewConn(Rng& rng, uint32_t index) {
  Conn c;
  const bool v6 = rng.Chance(100);
  c.tls = rng.Chance(150);
  if (v6) {
    c.client = "fd00::" + std::to_string(1 + index % 200);
    c.server = "2001:db8::" + std::to_string(1 + rng.Below(50));
  } else {
    c.client = "192.168.1." + std::to_string(2 + index % 200);
    c.server = "203.0.113." + std::to_string(1 + rng.Below(50));
  }
  // Client address and port repeat together only after 40000 conversations, because 200 divides
  // 40000. The highest port is 59999, which fits 16 bits.
  c.client_port = uint16_t(20000 + index % 40000);
  c.server_port = c.tls ? 443 : uint16_t(12051 + rng.Below(4));
  c.client_seq = uint32_t(rng.Next());
  c.server_seq = uint32_t(rng.Next());
  const uint32_t kind = rng.Below(100);
  // 60 % small, 38 % medium and 2 % large conversations. The large ones average 3 MB, so they
  // carry about two fifths of the planned bytes.
  c.budget = kind < 60 ? rng.Between(5000, 20000) : kind < 98 ? rng.Between(100000, 300000) : rng.Between(1000000, 5000000);
  return c;
}

// One step of a conversation: the handshake, or a request and its reply.
void Step(Writer& w, Rng& rng, Conn& c) {
  if (!c.started) {
    c.started = true;
    // SYN and SYN-ACK each use up one sequence number, hence the increments; the final ACK of the
    // handshake uses none.
    w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq++, 0, ts::kSyn, 0);
    w.Segment(c.server, c.server_port, c.client, c.client_port, c.server_seq++, c.client_seq, ts::kSyn | ts::kAck, 0);
    w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq, c.server_seq, ts::kAck, 0);
    if (c.tls) {
      static const uint8_t kHello[] = {0x16, 0x03, 0x01};
      w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq, c.server_seq, ts::kAck | ts::kPsh,
                300, kHello, 3);
      c.client_seq += 300;
    }
    return;
  }
  const uint32_t request = rng.Between(40, 400);
  w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq, c.server_seq, ts::kAck | ts::kPsh, request);
  c.client_seq += request;
  c.budget -= request;
  uint32_t reply = rng.Chance(300) ? rng.Between(4000, 60000) : rng.Between(60, 1200);
  // A reply of 4000 bytes goes out as 1448, 1448 and 1104. The budget may end below zero, which is
  // why it is signed.
  while (reply > 0) {
    const uint32_t len = std::min(reply, kMss);
    if (rng.Chance(2)) {
      c.server_seq += len;  // lost before the capture point
    } else {
      w.Segment(c.server, c.server_port, c.client, c.client_port, c.server_seq, c.client_seq, ts::kAck, len);
      if (rng.Chance(5))  // retransmitted
        w.Segment(c.server, c.server_port, c.client, c.client_port, c.server_seq, c.client_seq, ts::kAck, len);
      c.server_seq += len;
    }
    reply -= len;
    c.budget -= len;
    if (rng.Chance(500))  // delayed ACK every other segment or so: no payload, dropped by the reader
      w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq, c.server_seq, ts::kAck, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_capture OUT.pcap SIZE_MB [SEED]\n");
    return 2;
  }
  // The size is in units of 2^20 bytes. Text that is no number gives 0, and the file then holds
  // just the global header.
  const uint64_t target = uint64_t(std::strtoull(argv[2], nullptr, 10)) << 20;
  Rng rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  uint32_t conversations = 0;
  {
    Writer w(out, rng);
    std::vector<Conn> active;
    constexpr size_t kConcurrent = 300;
    // The target is tested between steps, so the file can exceed it by one step's output.
    // Conversations still active at that point get no FIN.
    while (w.written() < target) {
      while (active.size() < kConcurrent) active.push_back(NewConn(rng, conversations++));
      const size_t i = rng.Below(uint32_t(active.size()));
      Step(w, rng, active[i]);
      if (active[i].budget <= 0) {
        Conn& c = active[i];
        w.Segment(c.client, c.client_port, c.server, c.server_port, c.client_seq, c.server_seq, ts::kFin | ts::kAck, 0);
        // The last entry takes the place of the finished one; order is irrelevant because the pick
        // is random. The reference c must not be used for the old conversation after this.
        active[i] = active.back();
        active.pop_back();
      }
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("gen_capture: %u conversations started\n", conversations);
  return 0;
}

/*
 * Builds capture files from the inside out. A TcpSegment becomes a TCP header with payload, then
 * an IP packet, then a link-layer frame, and CaptureBuilder keeps the finished frames until
 * Classic or Pcapng wraps them in records or blocks. TcpConnection sits on top: it tracks both
 * sides' sequence numbers and adds its segments to a CaptureBuilder it holds by reference, which
 * must outlive it. Several connections can share one builder, and their packets then appear in
 * call order.
 */
#include "support/pcap_writer.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace ostvald::testsupport {

using base::Append16;
using base::Append32;
using base::AppendBe16;
using base::AppendBe32;
using base::ByteOrder;
using base::Bytes;
using base::ByteView;

namespace {

constexpr uint64_t kFirstPacketNanos = 1700000000ULL * 1000000000ULL;

// An IPv4 address fills the first four bytes and leaves the rest zero.
struct Address {
  bool v6 = false;
  uint8_t bytes[16] = {};
};

Address ParseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.v6 = true;
    return a;
  }
  std::fprintf(stderr, "pcap_writer: bad address in fixture: %s\n", text.c_str());
  std::abort();
}

// Adds big-endian 16-bit words without folding, so sums over several pieces can be chained through
// `sum`. An odd last byte counts as the high half of a word, which means only the last piece may
// have an odd length: 45 00 40 gives 0x4500 + 0x4000 = 0x8500.
uint32_t SumWords(ByteView b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += uint32_t(b.back() << 8);
  return sum;
}

// Adds the carries back into the low 16 bits and inverts. It loops because that addition can carry
// again: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

Bytes BuildTcp(const TcpSegment& s, const Address& src, const Address& dst) {
  Bytes tcp;
  tcp.reserve(20 + s.payload.size());
  AppendBe16(tcp, s.src_port);
  AppendBe16(tcp, s.dst_port);
  AppendBe32(tcp, s.seq);
  // ClientSegment and ServerSegment fill in an acknowledgement number regardless of flags; without
  // ACK, as in the first SYN, zero goes out instead.
  AppendBe32(tcp, (s.flags & kAck) ? s.ack : 0);
  tcp.push_back(0x50);  // five words, no options
  tcp.push_back(s.flags);
  AppendBe16(tcp, 65535);  // window
  AppendBe16(tcp, 0);      // checksum, below
  AppendBe16(tcp, 0);      // urgent pointer
  base::AppendBytes(tcp, s.payload);
  // Pseudo-header: addresses, protocol and TCP length.
  const size_t addr_len = src.v6 ? 16 : 4;
  uint32_t sum = SumWords(ByteView(src.bytes, addr_len));
  sum = SumWords(ByteView(dst.bytes, addr_len), sum);
  // Protocol 6 is TCP. The length is added as two 16-bit halves, as in the IPv6 pseudo-header; for
  // a short segment the upper half is zero, which also suits IPv4. Five payload bytes add 6 + 25 =
  // 31.
  sum += 6 + uint32_t(tcp.size() & 0xffff) + uint32_t(tcp.size() >> 16);
  const uint16_t checksum = FoldChecksum(SumWords(tcp, sum));
  tcp[16] = uint8_t(checksum >> 8);
  tcp[17] = uint8_t(checksum);
  return tcp;
}

// `len` is the unpadded length: 5 appends three zeros, 8 appends none.
void AppendPadding(Bytes& out, size_t len) {
  while (len++ % 4) out.push_back(0);
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes BuildIpPacket(const TcpSegment& s) {
  const Address src = ParseAddress(s.src), dst = ParseAddress(s.dst);
  if (src.v6 != dst.v6) {
    std::fprintf(stderr, "pcap_writer: mixed address families %s -> %s\n", s.src.c_str(), s.dst.c_str());
    std::abort();
  }
  const Bytes tcp = BuildTcp(s, src, dst);
  Bytes ip;
  if (!src.v6) {
    ip.reserve(20 + tcp.size());
    ip.push_back(0x45);
    ip.push_back(0);
    AppendBe16(ip, uint16_t(20 + tcp.size()));
    AppendBe16(ip, 0x1234);  // identification
    AppendBe16(ip, 0x4000);  // don't fragment
    ip.push_back(64);
    ip.push_back(6);
    AppendBe16(ip, 0);
    base::AppendBytes(ip, ByteView(src.bytes, 4));
    base::AppendBytes(ip, ByteView(dst.bytes, 4));
    // The IPv4 checksum covers the header alone, so it is taken before the TCP bytes are appended
    // and while its own two bytes are still zero.
    const uint16_t checksum = FoldChecksum(SumWords(ip));
    ip[10] = uint8_t(checksum >> 8);
    ip[11] = uint8_t(checksum);
    base::AppendBytes(ip, tcp);
    return ip;
  }
  Bytes extensions;
  for (size_t i = 0; i < s.ipv6_extensions.size(); ++i) {
    // Each header names the one after it, and the last names TCP (6). With extensions {0, 44} the
    // fixed header says 0, the first extension says 44 and the second says 6. Every branch below
    // adds seven bytes to this one, because extension headers come in units of eight.
    const uint8_t next = i + 1 < s.ipv6_extensions.size() ? s.ipv6_extensions[i + 1] : 6;
    extensions.push_back(next);
    if (s.ipv6_extensions[i] == kFragment) {
      extensions.insert(extensions.end(), {0, 0, 0, 0, 0, 0, 1});  // offset 0, last fragment, id 1
    } else if (s.ipv6_extensions[i] == kRouting) {
      // An unassigned routing type with no segments left, which receivers pass over.
      extensions.insert(extensions.end(), {0, 253, 0, 0, 0, 0, 0});
    } else {
      extensions.insert(extensions.end(), {0, 1, 4, 0, 0, 0, 0});  // PadN options to 8 bytes
    }
  }
  ip.reserve(40 + extensions.size() + tcp.size());
  AppendBe32(ip, 0x60000000);
  // Counts what follows the fixed 40-byte header, extensions included, unlike the IPv4 total
  // length.
  AppendBe16(ip, uint16_t(extensions.size() + tcp.size()));
  ip.push_back(s.ipv6_extensions.empty() ? 6 : s.ipv6_extensions[0]);
  ip.push_back(64);
  base::AppendBytes(ip, ByteView(src.bytes, 16));
  base::AppendBytes(ip, ByteView(dst.bytes, 16));
  base::AppendBytes(ip, extensions);
  base::AppendBytes(ip, tcp);
  return ip;
}

Bytes BuildFrame(uint32_t link_type, ByteView ip, bool vlan) {
  // The family comes from the packet's own version nibble; an empty packet is labelled IPv4.
  const bool v6 = !ip.empty() && (ip[0] >> 4) == 6;
  const uint16_t ether_type = v6 ? 0x86DD : 0x0800;
  Bytes f;
  f.reserve(ip.size() + 24);
  switch (link_type) {
    case kLinkBsdLoopback:
      // The family in the writer's byte order: AF_INET, or the BSD value of AF_INET6.
      f.insert(f.end(), {uint8_t(v6 ? 24 : 2), 0, 0, 0});
      break;
    case kLinkEthernet:
      f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01});
      if (vlan) {
        // The tag goes between the addresses and the type, which moves the IP type from offset 12
        // to 16.
        AppendBe16(f, 0x8100);
        AppendBe16(f, 42);  // VLAN id
      }
      AppendBe16(f, ether_type);
      break;
    case kLinkRawIp:
      break;
    case kLinkLinuxCooked:
      AppendBe16(f, 0);  // sent to us
      AppendBe16(f, 1);  // ARPHRD_ETHER
      // The address length is 6, but its field takes eight bytes, hence the two zeros at the end
      // of the next line.
      AppendBe16(f, 6);
      f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x01, 0, 0});
      AppendBe16(f, ether_type);
      break;
    case kLinkLinuxCooked2:
      AppendBe16(f, ether_type);
      AppendBe16(f, 0);  // reserved
      AppendBe32(f, 2);  // interface index
      AppendBe16(f, 1);  // ARPHRD_ETHER
      f.push_back(0);    // sent to us
      f.push_back(6);
      f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x01, 0, 0});
      break;
    default:
      std::fprintf(stderr, "pcap_writer: no frame builder for link type %u\n", link_type);
      std::abort();
  }
  base::AppendBytes(f, ip);
  return f;
}

Bytes ClassicGlobalHeader(uint32_t link_type, const ClassicOptions& o) {
  Bytes h;
  // The magic number tells a reader both the byte order and the unit of the fractions, so records
  // must be appended with the same options as this header.
  Append32(h, o.order, o.nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
  Append16(h, o.order, 2);
  Append16(h, o.order, 4);
  Append32(h, o.order, 0);
  Append32(h, o.order, 0);
  Append32(h, o.order, 262144);
  Append32(h, o.order, link_type);
  return h;
}

void AppendClassicRecord(Bytes& out, ByteView frame, uint64_t unix_nanos, const ClassicOptions& o) {
  Append32(out, o.order, uint32_t(unix_nanos / 1000000000));
  const uint64_t sub = unix_nanos % 1000000000;
  // Microseconds are cut, not rounded: a remainder of 1500999 ns is stored as 1500, or whole in a
  // nanosecond file.
  Append32(out, o.order, uint32_t(o.nanoseconds ? sub : sub / 1000));
  Append32(out, o.order, uint32_t(frame.size()));
  Append32(out, o.order, uint32_t(frame.size()));
  base::AppendBytes(out, frame);
}

PcapngWriter& PcapngWriter::Section(ByteOrder order) {
  // Later blocks are written in this order until the next Section call.
  order_ = order;
  Bytes body;
  // Readers find the section's byte order from this value. The block type below reads the same in
  // both orders.
  Append32(body, order, 0x1A2B3C4D);
  Append16(body, order, 1);
  Append16(body, order, 0);
  Append32(body, order, 0xffffffff);  // section length unknown
  Append32(body, order, 0xffffffff);
  return Block(0x0A0D0D0A, body);
}

// Interfaces are numbered from 0 within their section, in the order written. No options are given,
// so timestamps have the format's default unit, microseconds, as Enhanced expects.
PcapngWriter& PcapngWriter::Interface(uint32_t link_type) {
  Bytes body;
  Append16(body, order_, uint16_t(link_type));
  Append16(body, order_, 0);
  Append32(body, order_, 262144);
  return Block(1, body);
}

PcapngWriter& PcapngWriter::Enhanced(uint32_t interface_id, ByteView frame, uint64_t unix_micros) {
  Bytes body;
  body.reserve(20 + frame.size() + 3);
  Append32(body, order_, interface_id);
  // The high half of the time comes first in either byte order, so the two halves are written
  // separately.
  Append32(body, order_, uint32_t(unix_micros >> 32));
  Append32(body, order_, uint32_t(unix_micros));
  Append32(body, order_, uint32_t(frame.size()));
  Append32(body, order_, uint32_t(frame.size()));
  base::AppendBytes(body, frame);
  return Block(6, body);
}

// This block has no interface number or time; it belongs to the section's first interface, so an
// Interface call should come before it in a well-formed file.
PcapngWriter& PcapngWriter::Simple(ByteView frame) {
  Bytes body;
  Append32(body, order_, uint32_t(frame.size()));
  base::AppendBytes(body, frame);
  return Block(3, body);
}

PcapngWriter& PcapngWriter::Block(uint32_t type, ByteView body) {
  // Twelve bytes for the type and the two lengths, plus the body rounded up to four: a 5-byte body
  // gives 12 + 8 = 20. Length fields inside the body still hold the unpadded size.
  const uint32_t total = uint32_t(12 + (body.size() + 3) / 4 * 4);
  Append32(out_, order_, type);
  Append32(out_, order_, total);
  base::AppendBytes(out_, body);
  AppendPadding(out_, body.size());
  Append32(out_, order_, total);
  return *this;
}

CaptureBuilder& CaptureBuilder::Add(const TcpSegment& segment) {
  // The frame is built at once, so a later Vlan call does not change segments already added.
  frames_.push_back(BuildFrame(link_type_, BuildIpPacket(segment), vlan_));
  return *this;
}

CaptureBuilder& CaptureBuilder::AddFrame(ByteView frame) {
  frames_.emplace_back(frame.begin(), frame.end());
  return *this;
}

Bytes CaptureBuilder::Classic(const ClassicOptions& options) const {
  Bytes out = ClassicGlobalHeader(link_type_, options);
  for (size_t i = 0; i < frames_.size(); ++i)
    AppendClassicRecord(out, frames_[i], kFirstPacketNanos + i * 1000000, options);
  return out;
}

Bytes CaptureBuilder::Pcapng(ByteOrder order) const {
  PcapngWriter w;
  w.Section(order).Interface(link_type_);
  // The same times as in Classic, in microseconds: a step of 1000 is one millisecond.
  for (size_t i = 0; i < frames_.size(); ++i) w.Enhanced(0, frames_[i], kFirstPacketNanos / 1000 + i * 1000);
  return w.bytes();
}

base::Status CaptureBuilder::WriteClassic(const std::filesystem::path& path, const ClassicOptions& options) const {
  return base::WriteFileAtomic(path, base::AsChars(Classic(options)));
}

base::Status CaptureBuilder::WritePcapng(const std::filesystem::path& path, ByteOrder order) const {
  return base::WriteFileAtomic(path, base::AsChars(Pcapng(order)));
}

TcpConnection::TcpConnection(CaptureBuilder& capture, std::string client, uint16_t client_port, std::string server,
                             uint16_t server_port, uint32_t client_isn, uint32_t server_isn)
    : capture_(capture),
      client_(std::move(client)),
      server_(std::move(server)),
      client_port_(client_port),
      server_port_(server_port),
      client_seq_(client_isn),
      server_seq_(server_isn) {}

// Acknowledges the other side's current counter, that is, all it has sent or skipped so far.
TcpSegment TcpConnection::ClientSegment(uint32_t seq, uint8_t flags, ByteView payload) const {
  return TcpSegment{client_, client_port_, server_, server_port_, seq, server_seq_, flags,
                    Bytes(payload.begin(), payload.end()), {}};
}

TcpSegment TcpConnection::ServerSegment(uint32_t seq, uint8_t flags, ByteView payload) const {
  return TcpSegment{server_, server_port_, client_, client_port_, seq, client_seq_, flags,
                    Bytes(payload.begin(), payload.end()), {}};
}

// A SYN takes one sequence number, and each counter moves before the other side answers. With the
// default numbers: SYN 1000, then SYN+ACK 500000 acknowledging 1001, then ACK 1001 acknowledging
// 500001.
TcpConnection& TcpConnection::Handshake() {
  capture_.Add(ClientSegment(client_seq_, kSyn, {}));
  ++client_seq_;
  capture_.Add(ServerSegment(server_seq_, kSyn | kAck, {}));
  ++server_seq_;
  capture_.Add(ClientSegment(client_seq_, kAck, {}));
  return *this;
}

TcpConnection& TcpConnection::ClientSends(ByteView payload) {
  capture_.Add(ClientSegment(client_seq_, kAck | kPsh, payload));
  // The counter wraps at 32 bits, as TCP sequence numbers do.
  client_seq_ += uint32_t(payload.size());
  return *this;
}

TcpConnection& TcpConnection::ServerSends(ByteView payload) {
  capture_.Add(ServerSegment(server_seq_, kAck | kPsh, payload));
  server_seq_ += uint32_t(payload.size());
  return *this;
}

TcpConnection& TcpConnection::ClientCloses() {
  // The FIN goes out at the old number; a ServerCloses after it acknowledges the number one past
  // it.
  capture_.Add(ClientSegment(client_seq_++, kFin | kAck, {}));
  return *this;
}

TcpConnection& TcpConnection::ServerCloses() {
  capture_.Add(ServerSegment(server_seq_++, kFin | kAck, {}));
  return *this;
}

// After a default handshake and ClientSends("hello"), sequence 1001 repeats those bytes and 1006
// would continue them.
TcpConnection& TcpConnection::ClientSendsAt(uint32_t seq, std::string_view payload) {
  capture_.Add(ClientSegment(seq, kAck | kPsh, base::AsBytes(payload)));
  return *this;
}

TcpConnection& TcpConnection::ServerSendsAt(uint32_t seq, std::string_view payload) {
  capture_.Add(ServerSegment(seq, kAck | kPsh, base::AsBytes(payload)));
  return *this;
}

}  // namespace ostvald::testsupport

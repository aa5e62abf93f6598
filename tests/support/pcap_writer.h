// Builders of capture files for tests, fuzz seeds and benchmarks: TCP/IP packets (IPv4, or
// IPv6 with extension headers), link-layer frames of every type the reader knows, and
// classic PCAP or PCAPNG files in either byte order. Written independently of the reader,
// from the file formats themselves, so the two check each other.
//
//   CaptureBuilder capture(kLinkEthernet);
//   TcpConnection conn(capture, "10.0.0.2", 50000, "1.2.3.4", 12051);
//   conn.Handshake().ClientSends("hello").ServerSends("welcome");
//   base::Bytes file = capture.Classic();          // or capture.Pcapng()
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::testsupport {

// Link types, as stored in the files.
inline constexpr uint32_t kLinkBsdLoopback = 0;
inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRawIp = 101;
inline constexpr uint32_t kLinkLinuxCooked = 113;
inline constexpr uint32_t kLinkLinuxCooked2 = 276;

// TCP flag bits.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

// IPv6 extension header codes the builder can insert before TCP.
inline constexpr uint8_t kHopByHop = 0;
inline constexpr uint8_t kRouting = 43;
inline constexpr uint8_t kFragment = 44;
inline constexpr uint8_t kDestinationOptions = 60;

struct TcpSegment {
  std::string src;  // "10.0.0.2" or "2001:db8::1"; both addresses of one family
  uint16_t src_port = 0;
  std::string dst;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = kAck | kPsh;
  base::Bytes payload;
  std::vector<uint8_t> ipv6_extensions;  // in order, before the TCP header (IPv6 only)
};

base::Bytes ToBytes(std::string_view text);

// The IPv4 or IPv6 packet carrying the segment, with correct lengths and checksums.
// Aborts the test program on an address that does not parse (a broken fixture).
base::Bytes BuildIpPacket(const TcpSegment& segment);

// Wraps an IP packet for the link type. `vlan` adds one 802.1Q tag (Ethernet only).
base::Bytes BuildFrame(uint32_t link_type, base::ByteView ip_packet, bool vlan = false);

struct ClassicOptions {
  base::ByteOrder order = base::ByteOrder::kLittle;
  bool nanoseconds = false;
};

base::Bytes ClassicGlobalHeader(uint32_t link_type, const ClassicOptions& options = {});
void AppendClassicRecord(base::Bytes& out, base::ByteView frame, uint64_t unix_nanos,
                         const ClassicOptions& options = {});

// PCAPNG block by block, for files whose structure is the point of a test (several
// sections, undescribed interfaces, simple packet blocks, unknown blocks).
class PcapngWriter {
 public:
  PcapngWriter& Section(base::ByteOrder order = base::ByteOrder::kLittle);
  PcapngWriter& Interface(uint32_t link_type);
  PcapngWriter& Enhanced(uint32_t interface_id, base::ByteView frame, uint64_t unix_micros = 0);
  PcapngWriter& Simple(base::ByteView frame);
  // Any block: type, body (padded to 4 bytes) and both length fields.
  PcapngWriter& Block(uint32_t type, base::ByteView body);
  const base::Bytes& bytes() const { return out_; }

 private:
  base::Bytes out_;
  base::ByteOrder order_ = base::ByteOrder::kLittle;
};

// A capture of one link type: TCP segments and raw frames in capture order, written as a
// classic or PCAPNG file. Packet times start at 2023-11-14T22:13:20Z, one millisecond apart.
class CaptureBuilder {
 public:
  explicit CaptureBuilder(uint32_t link_type = kLinkEthernet) : link_type_(link_type) {}

  CaptureBuilder& Vlan(bool on = true) {
    vlan_ = on;
    return *this;
  }
  CaptureBuilder& Add(const TcpSegment& segment);
  CaptureBuilder& AddFrame(base::ByteView frame);

  uint32_t link_type() const { return link_type_; }
  const std::vector<base::Bytes>& frames() const { return frames_; }

  base::Bytes Classic(const ClassicOptions& options = {}) const;
  base::Bytes Pcapng(base::ByteOrder order = base::ByteOrder::kLittle) const;
  base::Status WriteClassic(const std::filesystem::path& path, const ClassicOptions& options = {}) const;
  base::Status WritePcapng(const std::filesystem::path& path,
                           base::ByteOrder order = base::ByteOrder::kLittle) const;

 private:
  uint32_t link_type_;
  bool vlan_ = false;
  std::vector<base::Bytes> frames_;
};

// One TCP connection inside a capture that keeps its own sequence numbers: each send is one
// segment and moves the sender's sequence number on by the payload length.
class TcpConnection {
 public:
  TcpConnection(CaptureBuilder& capture, std::string client, uint16_t client_port, std::string server,
                uint16_t server_port, uint32_t client_isn = 1000, uint32_t server_isn = 500000);

  TcpConnection& Handshake();  // SYN, SYN+ACK, ACK
  TcpConnection& ClientSends(std::string_view payload) { return ClientSends(base::AsBytes(payload)); }
  TcpConnection& ServerSends(std::string_view payload) { return ServerSends(base::AsBytes(payload)); }
  TcpConnection& ClientSends(base::ByteView payload);
  TcpConnection& ServerSends(base::ByteView payload);
  // A segment at an explicit sequence number (retransmissions, overlaps, gaps); the
  // connection's own counter is left alone.
  TcpConnection& ClientSendsAt(uint32_t seq, std::string_view payload);
  TcpConnection& ServerSendsAt(uint32_t seq, std::string_view payload);
  // FIN+ACK from that side; the FIN takes one sequence number.
  TcpConnection& ClientCloses();
  TcpConnection& ServerCloses();
  // Skips bytes in the sender's sequence space, as a lost segment would.
  TcpConnection& ClientSkips(uint32_t n) { return client_seq_ += n, *this; }
  TcpConnection& ServerSkips(uint32_t n) { return server_seq_ += n, *this; }

  uint32_t client_seq() const { return client_seq_; }
  uint32_t server_seq() const { return server_seq_; }

 private:
  TcpSegment ClientSegment(uint32_t seq, uint8_t flags, base::ByteView payload) const;
  TcpSegment ServerSegment(uint32_t seq, uint8_t flags, base::ByteView payload) const;

  CaptureBuilder& capture_;
  std::string client_, server_;
  uint16_t client_port_, server_port_;
  uint32_t client_seq_, server_seq_;
};

}  // namespace ostvald::testsupport

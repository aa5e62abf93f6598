// Capture files into TCP packets: classic PCAP (both byte orders, micro- and nanosecond
// timestamps) and PCAPNG, through the link layer, IPv4/IPv6 and TCP. Only TCP segments that
// carry payload or a SYN are kept; anything else inside a recognised file is skipped.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pcap/ip_addr.h"

namespace ostvald::pcap {

struct Endpoint {
  IPAddr addr;
  uint16_t port = 0;

  // "10.0.0.2:12051", "[2001:db8::1]:443".
  std::string String() const;
  // Same address: the lower port first; otherwise by address (IPv4 before IPv6, then bytes).
  auto operator<=>(const Endpoint&) const = default;
};

// A packet's capture time when the file gives none (a PCAPNG simple packet block).
inline constexpr int64_t kNoPacketTime = INT64_MIN;

// One decoded TCP segment.
struct Packet {
  IPAddr src_ip;
  IPAddr dst_ip;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  bool syn = false;
  bool ack = false;
  // When the packet was captured, in nanoseconds since 1970 (UTC), from the record's
  // timestamp; kNoPacketTime when the file has none for it.
  int64_t time_ns = kNoPacketTime;
  // From the end of the TCP header to the end of the captured frame. A view into the
  // capture bytes: whoever owns those bytes must keep them while the packet is used.
  base::ByteView payload;
  // Set only when the packet's bytes belong to the reader (the tail reader of a growing
  // file): it keeps them alive for as long as any copy of the packet exists. Packets from
  // Parse leave it empty, so copying them costs no reference counting.
  std::shared_ptr<const base::Bytes> owner;

  Endpoint Src() const { return {src_ip, src_port}; }
  Endpoint Dst() const { return {dst_ip, dst_port}; }
};

// Link types this reader decodes.
inline constexpr uint32_t kLinkBsdLoopback = 0;
inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRawIp = 101;
inline constexpr uint32_t kLinkLinuxCooked = 113;
inline constexpr uint32_t kLinkLinuxCooked2 = 276;

struct ClassicHeader {
  base::ByteOrder order = base::ByteOrder::kUnset;  // kUnset: never read
  uint32_t link_type = 0;
  int header_len = 0;  // 24 once read
  bool nanos = false;  // record timestamps count nanoseconds, not microseconds
};

struct ClassicRecords {
  std::vector<Packet> packets;
  // Offset just past the last complete record: the start of an incomplete one, or the size.
  size_t consumed = 0;
};

// The parts of a capture file that could not be read: a record or block whose length cannot
// be right, a file that ends inside a record, frames of a link type no decoder reads. Where
// the format lets the next record be found again, reading goes on there and the bytes in
// between count as skipped.
struct CaptureDamage {
  size_t offset = 0;           // byte offset of the first damaged part
  std::string problem;         // what was found there
  size_t resumed_at = 0;       // where reading went on after the first part; 0: it did not
  uint64_t skipped_bytes = 0;  // bytes not read, over all damaged parts
  int64_t parts = 0;           // damaged parts; 0 when the file was read whole

  bool Any() const { return parts > 0; }
  // A new damaged part of `bytes` bytes at `offset`; `resumed_at` is 0 when nothing after it
  // could be read.
  void Add(size_t offset, std::string problem, uint64_t bytes, size_t resumed_at);
  // "damaged at byte N: <problem>; read on at byte M; K bytes in P damaged parts not read".
  std::string Text() const;
};

// Every TCP packet of a classic PCAP or PCAPNG file, in file order. Packets point into `data`.
// Damage inside a recognised file does not fail the parse: what could be read is returned,
// and the damage is described in `damage` when given. Only bytes that are not a capture file
// at all are refused.
base::Result<std::vector<Packet>> Parse(base::ByteView data, CaptureDamage* damage = nullptr);

// The 24-byte global header of a classic PCAP file.
base::Result<ClassicHeader> ReadClassicHeader(base::ByteView data);

// Classic records from the start of `data` (no global header). `owner`, when given, is put
// into every packet; it must own the bytes `data` points to.
base::Result<ClassicRecords> ParseClassicRecords(base::ByteView data, const ClassicHeader& header,
                                                 std::shared_ptr<const base::Bytes> owner = nullptr);

// Whether DecodeFrame reads frames of this link type at all.
bool LinkTypeSupported(uint32_t link_type);

// One link-layer frame: fills `out` and returns true when it is a TCP segment worth keeping.
bool DecodeFrame(uint32_t link_type, base::ByteView frame, Packet& out);

}  // namespace ostvald::pcap

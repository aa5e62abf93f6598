#include "pcap/packet.h"

#include "pcap/huge_pages.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostvald::pcap {

using base::ByteOrder;
using base::ByteView;
using base::LoadBe16;
using base::LoadBe32;

namespace {

constexpr uint32_t kMagicMicroLe = 0xA1B2C3D4;
constexpr uint32_t kMagicNanoLe = 0xA1B23C4D;
constexpr uint32_t kMagicMicroBe = 0xD4C3B2A1;
constexpr uint32_t kMagicNanoBe = 0x4D3CB2A1;
constexpr uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kPcapngInterface = 1;
constexpr uint32_t kPcapngSimplePacket = 3;
constexpr uint32_t kPcapngEnhancedPacket = 6;
constexpr size_t kClassicHeaderLen = 24;
constexpr size_t kRecordHeaderLen = 16;
constexpr int kMaxIPv6ExtensionHeaders = 8;

bool IsClassicMagic(uint32_t magic) {
  return magic == kMagicMicroLe || magic == kMagicNanoLe || magic == kMagicMicroBe || magic == kMagicNanoBe;
}

bool DecodeTcp(ByteView seg, Packet& out) {
  if (seg.size() < 20 || seg[12] < 0x50) return false;
  const size_t header_len = size_t(seg[12] >> 4) * 4;
  if (header_len > seg.size()) return false;
  const uint8_t flags = seg[13];
  out.syn = (flags & 0x02) != 0;
  out.ack = (flags & 0x10) != 0;
  if (header_len == seg.size() && !out.syn) return false;
  out.src_port = LoadBe16(seg.data());
  out.dst_port = LoadBe16(seg.data() + 2);
  out.seq = LoadBe32(seg.data() + 4);
  out.payload = seg.subspan(header_len);
  return true;
}

bool DecodeIPv4(ByteView ip, Packet& out) {
  if (ip.size() < 20) return false;
  const size_t header_len = size_t(ip[0] & 0x0f) * 4;
  if (header_len < 20 || header_len > ip.size() || ip[9] != 6) return false;
  out.src_ip = IPAddr::V4(ip.data() + 12);
  out.dst_ip = IPAddr::V4(ip.data() + 16);
  return DecodeTcp(ip.subspan(header_len), out);
}

bool DecodeIPv6(ByteView ip, Packet& out) {
  if (ip.size() < 40) return false;
  uint8_t next = ip[6];
  size_t off = 40;
  for (int extensions = 0; next != 6; ++extensions) {
    if (extensions == kMaxIPv6ExtensionHeaders) return false;
    const size_t left = ip.size() - off;
    if (next == 0 || next == 43 || next == 60) {
      if (left < 2) return false;
      const size_t len = (size_t(ip[off + 1]) + 1) * 8;
      if (len > left) return false;
      next = ip[off];
      off += len;
    } else if (next == 44) {
      if (left < 8) return false;
      next = ip[off];
      off += 8;
    } else {
      return false;
    }
  }
  out.src_ip = IPAddr::V6(ip.data() + 8);
  out.dst_ip = IPAddr::V6(ip.data() + 24);
  return DecodeTcp(ip.subspan(off), out);
}

bool DecodeByEtherType(uint16_t ether_type, ByteView ip, Packet& out) {
  if (ether_type == 0x0800) return DecodeIPv4(ip, out);
  if (ether_type == 0x86DD) return DecodeIPv6(ip, out);
  return false;
}

bool DecodeByVersion(ByteView ip, Packet& out) {
  if (ip.empty()) return false;
  switch (ip[0] >> 4) {
    case 4: return DecodeIPv4(ip, out);
    case 6: return DecodeIPv6(ip, out);
    default: return false;
  }
}

// The fewest file bytes that can yield a packet: a classic record header (or a simple
// packet block's framing) and a SYN in bare IPv4 and TCP headers.
constexpr size_t kMinPacketBytes = 16 + 20 + 20;

// Makes room for more packets: doubling, but never beyond what the `bytes_left` of the
// file could still hold, so even a file of nothing but minimal records cannot make the
// list outgrow its bound. Large lists get huge pages (see huge_pages.h).
void ReserveForMore(std::vector<Packet>& out, size_t bytes_left) {
  const size_t most = bytes_left / kMinPacketBytes + 1;
  const size_t more = out.empty() ? std::min(bytes_left / 768 + 64, most) : std::min(out.size(), most);
  out.reserve(out.size() + more);
  AdviseHugePages(out.data() + out.size(), (out.capacity() - out.size()) * sizeof(Packet));
}

// A classic record's timestamp: whole seconds, then micro- or nanoseconds.
int64_t ClassicRecordTime(const uint8_t* record, ByteOrder order, bool nanos) {
  const int64_t seconds = base::Load32(order, record);
  const int64_t fraction = base::Load32(order, record + 4);
  return seconds * 1000000000 + (nanos ? fraction : fraction * 1000);
}

// Walks classic records from the start of `data`; returns the offset of the first record
// that is not complete (or the size). With `max_len` set, a record whose captured length is
// above it or above its own on-wire length also ends the walk: its length cannot be right.
size_t WalkClassicRecords(ByteView data, ByteOrder order, bool nanos, uint32_t link_type, std::vector<Packet>& out,
                          const std::shared_ptr<const base::Bytes>& owner, uint64_t max_len = 0) {
  // Most records carry hundreds of bytes; starting there saves most regrowth.
  ReserveForMore(out, data.size());
  Packet p;
  p.owner = owner;
  size_t off = 0;
  while (data.size() - off >= kRecordHeaderLen) {
    const uint8_t* record = data.data() + off;
    const uint64_t len = base::Load32(order, record + 8);
    if (len > data.size() - off - kRecordHeaderLen) break;
    if (max_len != 0 && (len > max_len || len > base::Load32(order, record + 12))) break;
    const size_t next = off + kRecordHeaderLen + size_t(len);
    // The next header is the one memory access the walk waits for: start it early.
    __builtin_prefetch(data.data() + std::min(next, data.size() - 1));
    if (DecodeFrame(link_type, ByteView(record + kRecordHeaderLen, size_t(len)), p)) {
      p.time_ns = ClassicRecordTime(record, order, nanos);
      if (out.size() == out.capacity()) ReserveForMore(out, data.size() - off);
      out.push_back(p);
    }
    off = next;
  }
  return off;
}

// The largest snapshot length capture tools use; a file's own snapshot length may be larger.
constexpr uint64_t kMaxSnapshotLength = 262144;
// Frames longer than this on the wire do not occur on the links read here (even offloaded
// segments stay far below it).
constexpr uint64_t kMaxWireLength = 16u << 20;

// What a classic file holds that lets a lost record boundary be found again.
struct ClassicLayout {
  ByteOrder order;
  uint64_t max_len;
  uint32_t sub_second_limit;  // 1e6 for microsecond files, 1e9 for nanosecond ones
  bool have_time = false;
  uint32_t first_seconds = 0;  // of the first record, when it was whole
};

// A record header at `p` that a writer could have written: lengths that fit each other, the
// limits and the file, a sub-second field in range and, once the file's first time is known,
// a time within days of it.
bool PlausibleRecord(ByteView data, size_t p, const ClassicLayout& l) {
  if (data.size() - p < kRecordHeaderLen) return false;
  const uint8_t* h = data.data() + p;
  const uint64_t len = base::Load32(l.order, h + 8);
  const uint64_t wire = base::Load32(l.order, h + 12);
  if (len == 0 || len > l.max_len || len > wire || wire > kMaxWireLength) return false;
  if (base::Load32(l.order, h + 4) >= l.sub_second_limit) return false;
  if (l.have_time) {
    const int64_t seconds = base::Load32(l.order, h);
    const int64_t first = l.first_seconds;
    if (seconds < first - 2 * 86400 || seconds > first + 60 * 86400) return false;
  }
  return len <= data.size() - p - kRecordHeaderLen;
}

// The first offset after `from` where a plausible record starts and is followed by another
// plausible record or by the end of the file; the size when there is none. Two headers in a
// row that fit together do not happen by chance in frame bytes.
size_t ResyncClassic(ByteView data, size_t from, const ClassicLayout& l) {
  for (size_t p = from; p < data.size() && data.size() - p >= kRecordHeaderLen; ++p) {
    if (!PlausibleRecord(data, p, l)) continue;
    const size_t next = p + kRecordHeaderLen + size_t(base::Load32(l.order, data.data() + p + 8));
    if (next == data.size() || PlausibleRecord(data, next, l)) return p;
  }
  return data.size();
}

// Why the walk stopped at `off`.
std::string ClassicProblem(ByteView data, size_t off, const ClassicLayout& l) {
  const size_t left = data.size() - off;
  if (left < kRecordHeaderLen) return fmt::format("the file ends inside a record header ({} of 16 bytes)", left);
  const uint8_t* h = data.data() + off;
  const uint64_t len = base::Load32(l.order, h + 8);
  const uint64_t wire = base::Load32(l.order, h + 12);
  if (len > l.max_len) return fmt::format("record length {} is above the capture limit of {} bytes", len, l.max_len);
  if (len > wire) return fmt::format("record length {} is above the frame's own length of {} bytes", len, wire);
  return fmt::format("the file ends inside a record of {} bytes ({} bytes present)", len, left - kRecordHeaderLen);
}

base::Result<std::vector<Packet>> ParseClassic(ByteView data, CaptureDamage* damage) {
  auto header = ReadClassicHeader(data);
  if (!header) return std::unexpected(header.error());
  std::vector<Packet> packets;
  if (!LinkTypeSupported(header->link_type)) {
    if (damage && data.size() > kClassicHeaderLen)
      damage->Add(20, fmt::format("link type {} is not one this reader decodes", header->link_type),
                  data.size() - kClassicHeaderLen, 0);
    return packets;
  }
  const uint32_t magic = base::LoadLe32(data.data());
  ClassicLayout layout{.order = header->order,
                       .max_len = std::max<uint64_t>(kMaxSnapshotLength, base::Load32(header->order, data.data() + 16)),
                       .sub_second_limit = magic == kMagicNanoLe || magic == kMagicNanoBe ? 1000000000u : 1000000u};
  if (PlausibleRecord(data, kClassicHeaderLen, layout)) {
    layout.have_time = true;
    layout.first_seconds = base::Load32(header->order, data.data() + kClassicHeaderLen);
  }
  size_t off = kClassicHeaderLen;
  for (;;) {
    off += WalkClassicRecords(data.subspan(off), header->order, header->nanos, header->link_type, packets, nullptr, layout.max_len);
    if (off == data.size()) break;
    const size_t next = ResyncClassic(data, off + 1, layout);
    if (damage) damage->Add(off, ClassicProblem(data, off, layout), next - off, next < data.size() ? next : 0);
    if (next == data.size()) break;
    off = next;
  }
  return packets;
}

struct PcapngBlock {
  uint32_t type;
  size_t offset;  // of the block
  size_t total_len;
};

// A block at `off` whose length fits the file and matches the copy at its end; `order` is
// the byte order it is read in (a section header block brings its own).
bool WellFormedBlock(ByteView data, size_t off, ByteOrder& order, uint32_t* total = nullptr) {
  if (off >= data.size() || data.size() - off < 12) return false;
  const uint8_t* b = data.data() + off;
  if (LoadBe32(b) == kPcapngSectionHeader)
    order = base::LoadLe32(b + 8) == 0x1A2B3C4D ? ByteOrder::kLittle : ByteOrder::kBig;
  const uint32_t total_len = base::Load32(order, b + 4);
  if (total_len < 12 || total_len > data.size() - off) return false;
  if (base::Load32(order, b + total_len - 4) != total_len) return false;
  if (total) *total = total_len;
  return true;
}

// Calls `visit(block, order, section)` for every well-formed block from `off` until the walk
// ends, and returns where it ended: the size, or the first block that is cut short or whose
// lengths do not agree. The section header's byte order applies to its own block and
// everything after it.
template <typename Visit>
size_t WalkPcapng(ByteView data, size_t off, ByteOrder& order, Visit&& visit) {
  while (data.size() - off >= 8) {
    const uint8_t* b = data.data() + off;
    const bool section = LoadBe32(b) == kPcapngSectionHeader;
    ByteOrder block_order = order;
    uint32_t total_len = 0;
    if (!WellFormedBlock(data, off, block_order, &total_len)) return off;
    order = block_order;
    visit(PcapngBlock{base::Load32(order, b), off, total_len}, order, section);
    off += total_len;
  }
  return off;
}

// What a PCAPNG interface description says about the packets of its interface.
struct PcapngInterface {
  uint32_t link_type = 0;
  // Timestamp units: 10^-exponent seconds, or 2^-exponent when `binary`.
  bool binary = false;
  uint8_t exponent = 6;
  int64_t offset_seconds = 0;  // added to every timestamp
};

// Reads the options of an interface description block (the body after link type, reserved
// and snapshot length) that bear on time: if_tsresol (9) and if_tsoffset (14).
PcapngInterface ReadPcapngInterface(const uint8_t* body, uint64_t body_len, ByteOrder order) {
  PcapngInterface itf;
  itf.link_type = base::Load16(order, body);
  uint64_t off = 8;
  while (body_len >= off + 4) {
    const uint16_t code = base::Load16(order, body + off);
    const uint16_t len = base::Load16(order, body + off + 2);
    if (code == 0 || body_len - off - 4 < len) break;  // end of options, or one that does not fit
    const uint8_t* value = body + off + 4;
    if (code == 9 && len >= 1) {
      itf.binary = (value[0] & 0x80) != 0;
      itf.exponent = value[0] & 0x7f;
    } else if (code == 14 && len >= 8) {
      itf.offset_seconds = int64_t(base::Load64(order, value));
    }
    off += 4 + ((uint64_t(len) + 3) & ~uint64_t(3));
  }
  return itf;
}

// An enhanced packet block's timestamp in nanoseconds since 1970, or kNoPacketTime when it
// does not fit the range a Packet keeps (years 1678 to 2262).
int64_t PcapngTime(const PcapngInterface& itf, uint64_t ticks) {
  using i128 = __int128;
  i128 ns;
  if (itf.binary) {
    ns = (i128(ticks) * 1000000000) >> itf.exponent;  // below 2^94, and the exponent below 128
  } else if (itf.exponent <= 9) {
    i128 scale = 1;
    for (int i = itf.exponent; i < 9; ++i) scale *= 10;
    ns = i128(ticks) * scale;
  } else {
    i128 scale = 1;
    for (int i = 9; i < itf.exponent && scale <= i128(ticks); ++i) scale *= 10;
    ns = i128(ticks) / scale;
  }
  ns += i128(itf.offset_seconds) * 1000000000;
  if (ns <= i128(INT64_MIN) || ns > i128(INT64_MAX)) return kNoPacketTime;
  return int64_t(ns);
}


// Block types of the format (section header, interface description, packets, name
// resolution, statistics, journal, decryption secrets, custom): a lost block boundary is
// looked for only among these.
bool KnownBlockType(uint32_t type) {
  return type == kPcapngSectionHeader || (type >= 1 && type <= 10) || type == 0x00000BAD || type == 0x40000BAD;
}

// The first 4-byte step after `from` where a well-formed block of a known type starts and is
// followed by another one or by the end of the file; the size when there is none.
size_t ResyncPcapng(ByteView data, size_t from, ByteOrder order) {
  for (size_t p = from; p < data.size() && data.size() - p >= 12; p += 4) {
    ByteOrder o = order;
    uint32_t total = 0;
    if (!KnownBlockType(base::Load32(o, data.data() + p)) && LoadBe32(data.data() + p) != kPcapngSectionHeader) continue;
    if (!WellFormedBlock(data, p, o, &total)) continue;
    const size_t next = p + total;
    ByteOrder next_order = o;
    if (next == data.size() || WellFormedBlock(data, next, next_order)) return p;
  }
  return data.size();
}

std::string PcapngProblem(ByteView data, size_t off, ByteOrder order) {
  const size_t left = data.size() - off;
  if (left < 12) return fmt::format("the file ends inside a block header ({} of 12 bytes)", left);
  const uint8_t* b = data.data() + off;
  if (LoadBe32(b) == kPcapngSectionHeader)
    order = base::LoadLe32(b + 8) == 0x1A2B3C4D ? ByteOrder::kLittle : ByteOrder::kBig;
  const uint32_t total_len = base::Load32(order, b + 4);
  if (total_len < 12) return fmt::format("block length {} is below the 12 bytes of a block's framing", total_len);
  if (total_len > left) return fmt::format("block length {} runs past the end of the file ({} bytes left)", total_len, left);
  return fmt::format("block length {} does not match the copy at its end ({})", total_len,
                     base::Load32(order, b + total_len - 4));
}

std::vector<Packet> ParsePcapng(ByteView data, CaptureDamage* damage) {
  std::vector<Packet> packets;
  ReserveForMore(packets, data.size());
  size_t block_offset = 0;
  auto add = [&](const Packet& p) {
    if (packets.size() == packets.capacity()) ReserveForMore(packets, data.size() - block_offset);
    packets.push_back(p);
  };

  std::vector<PcapngInterface> interfaces;
  std::vector<bool> unreadable_noted;  // per interface: its link type was reported
  // Packets on an interface of a link type no decoder reads are part of the file that could
  // not be read.
  auto readable = [&](uint32_t interface_id, const PcapngBlock& block) {
    if (LinkTypeSupported(interfaces[interface_id].link_type)) return true;
    if (damage) {
      if (!unreadable_noted[interface_id]) {
        unreadable_noted[interface_id] = true;
        damage->Add(block.offset,
                    fmt::format("link type {} of interface {} is not one this reader decodes", interfaces[interface_id].link_type,
                                interface_id),
                    block.total_len, block.offset + block.total_len);
      } else {
        damage->skipped_bytes += block.total_len;
      }
    }
    return false;
  };
  Packet p;
  auto visit = [&](const PcapngBlock& block, ByteOrder order, bool section) {
    if (section) {
      interfaces.clear();
      unreadable_noted.clear();
    }
    block_offset = block.offset;
    const uint8_t* body = data.data() + block.offset + 8;
    const uint64_t body_len = block.total_len - 12;
    switch (block.type) {
      case kPcapngInterface:
        if (block.total_len >= 16) {
          interfaces.push_back(ReadPcapngInterface(body, body_len, order));
          unreadable_noted.push_back(false);
        }
        break;
      case kPcapngSimplePacket:
        if (block.total_len >= 16 && !interfaces.empty()) {
          const uint32_t wire_len = base::Load32(order, body);
          // A simple packet block carries no timestamp.
          if (body_len >= uint64_t(wire_len) + 4 && readable(0, block) &&
              DecodeFrame(interfaces[0].link_type, ByteView(body + 4, wire_len), p)) {
            p.time_ns = kNoPacketTime;
            add(p);
          }
        }
        break;
      case kPcapngEnhancedPacket:
        if (block.total_len >= 32) {
          const uint32_t interface_id = base::Load32(order, body);
          const uint32_t captured_len = base::Load32(order, body + 12);
          if (body_len >= uint64_t(captured_len) + 20 && interface_id < interfaces.size() &&
              readable(interface_id, block) &&
              DecodeFrame(interfaces[interface_id].link_type, ByteView(body + 20, captured_len), p)) {
            const uint64_t ticks = uint64_t(base::Load32(order, body + 4)) << 32 | base::Load32(order, body + 8);
            p.time_ns = PcapngTime(interfaces[interface_id], ticks);
            add(p);
          }
        }
        break;
      default:
        break;
    }
  };
  ByteOrder order = ByteOrder::kLittle;
  size_t off = 0;
  for (;;) {
    off = WalkPcapng(data, off, order, visit);
    if (off == data.size()) break;
    // Blocks are 4-byte aligned: the next one starts on a step of 4 from this one.
    const size_t next = ResyncPcapng(data, off + 4, order);
    if (damage) damage->Add(off, PcapngProblem(data, off, order), next - off, next < data.size() ? next : 0);
    if (next == data.size()) break;
    off = next;
  }
  return packets;
}

}  // namespace

std::string Endpoint::String() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

void CaptureDamage::Add(size_t at, std::string what, uint64_t bytes, size_t resumed) {
  if (parts == 0) {
    offset = at;
    problem = std::move(what);
    resumed_at = resumed;
  }
  ++parts;
  skipped_bytes += bytes;
}

std::string CaptureDamage::Text() const {
  std::string text = fmt::format("damaged at byte {}: {}", offset, problem);
  if (resumed_at != 0) text += fmt::format("; read on at byte {}", resumed_at);
  text += fmt::format("; {} bytes in {} damaged part{} could not be read", skipped_bytes, parts, parts == 1 ? "" : "s");
  return text;
}

bool LinkTypeSupported(uint32_t link_type) {
  return link_type == kLinkBsdLoopback || link_type == kLinkEthernet || link_type == kLinkRawIp ||
         link_type == kLinkLinuxCooked || link_type == kLinkLinuxCooked2;
}

bool DecodeFrame(uint32_t link_type, ByteView frame, Packet& out) {
  switch (link_type) {
    case kLinkBsdLoopback:
      return frame.size() >= 4 && DecodeByVersion(frame.subspan(4), out);
    case kLinkEthernet: {
      if (frame.size() < 14) return false;
      const uint16_t ether_type = LoadBe16(frame.data() + 12);
      if (ether_type != 0x8100) return DecodeByEtherType(ether_type, frame.subspan(14), out);
      if (frame.size() < 18) return false;
      return DecodeByEtherType(LoadBe16(frame.data() + 16), frame.subspan(18), out);
    }
    case kLinkRawIp:
      return DecodeByVersion(frame, out);
    case kLinkLinuxCooked:
      return frame.size() >= 16 && DecodeByEtherType(LoadBe16(frame.data() + 14), frame.subspan(16), out);
    case kLinkLinuxCooked2:
      return frame.size() >= 20 && DecodeByEtherType(LoadBe16(frame.data()), frame.subspan(20), out);
    default:
      return false;
  }
}

base::Result<std::vector<Packet>> Parse(ByteView data, CaptureDamage* damage) {
  if (data.size() < 4) return base::Failf("pcap: file too short ({} bytes)", data.size());
  const uint32_t first = LoadBe32(data.data());
  if (first == kPcapngSectionHeader) return ParsePcapng(data, damage);
  if (IsClassicMagic(base::LoadLe32(data.data()))) return ParseClassic(data, damage);
  return base::Failf("pcap: unrecognized file magic 0x{:08x} (not classic pcap or pcapng)", first);
}

base::Result<ClassicHeader> ReadClassicHeader(ByteView data) {
  if (data.size() < kClassicHeaderLen) return base::Fail("pcap: truncated global header");
  const uint32_t magic = base::LoadLe32(data.data());
  if (!IsClassicMagic(magic))
    return base::Failf("pcap: unrecognized classic magic 0x{:08x}", LoadBe32(data.data()));
  ClassicHeader h;
  h.order = magic == kMagicMicroLe || magic == kMagicNanoLe ? ByteOrder::kLittle : ByteOrder::kBig;
  h.link_type = base::Load32(h.order, data.data() + 20);
  h.header_len = int(kClassicHeaderLen);
  h.nanos = magic == kMagicNanoLe || magic == kMagicNanoBe;
  return h;
}

base::Result<ClassicRecords> ParseClassicRecords(ByteView data, const ClassicHeader& header,
                                                 std::shared_ptr<const base::Bytes> owner) {
  if (header.order == ByteOrder::kUnset) return base::Fail("pcap: classic header required");
  ClassicRecords r;
  r.consumed = WalkClassicRecords(data, header.order, header.nanos, header.link_type, r.packets, owner);
  return r;
}

}  // namespace ostvald::pcap

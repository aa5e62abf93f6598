/*
 * Builds capture files in memory with the support writers, runs them through the parser and
 * compares what comes back, mostly as short text so that a mismatch is readable. Whole files go
 * through Parse; single frames and bare record runs go straight to DecodeFrame and
 * ParseClassicRecords. Malformed input is made by overwriting bytes at known offsets in a good
 * capture, so these tests depend on the exact header layouts and on the frame sizes the helpers
 * produce. Decoded payloads are views into the test's own buffers, which have to stay alive and
 * unchanged while packets are inspected.
 */
#include "pcap/packet.h"

#include <gtest/gtest.h>

#include "support/packet_describe.h"
#include "support/pcap_writer.h"

namespace ostvald::pcap {
namespace {

namespace ts = testsupport;
using testsupport::Describe;
using base::ByteOrder;
using base::Bytes;
using base::ByteView;

// Turns an unexpected success into the text "no error", so a caller can compare one string and see
// in the failure output which of the two happened.
std::string ParseError(ByteView data) {
  auto r = Parse(data);
  return r ? "no error" : r.error().text();
}

TEST(Parse, RefusesWhatIsNotACaptureFile) {
  // One byte fewer than the magic number, so the length check has to come before any load.
  const Bytes three = {0xA1, 0xB2, 0xC3};
  const Bytes text = ts::ToBytes("GET / HTTP/1.1\r\n");
  // The little-endian microsecond magic followed by six more bytes. The magic is recognised, so
  // the refusal comes from the check for the 24-byte global header and not from the magic check.
  const Bytes short_classic = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0};
  EXPECT_EQ(ParseError({}), "pcap: file too short (0 bytes)");
  EXPECT_EQ(ParseError(three), "pcap: file too short (3 bytes)");
  // The message shows the magic in file order: 'G', 'E', 'T' and space are 47 45 54 20.
  EXPECT_EQ(ParseError(text), "pcap: unrecognized file magic 0x47455420 (not classic pcap or pcapng)");
  EXPECT_EQ(ParseError(short_classic), "pcap: truncated global header");

  // Parse would accept this file, but the classic header reader knows only the classic magics. The
  // section block is 28 bytes long, enough to pass the 24-byte length check that comes first and
  // reach the magic check.
  Bytes pcapng = ts::PcapngWriter().Section().bytes();
  auto h = ReadClassicHeader(pcapng);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "pcap: unrecognized classic magic 0x0a0d0d0a");
  EXPECT_EQ(ReadClassicHeader(short_classic).error().text(), "pcap: truncated global header");
  // A default header has the byte order kUnset, which is refused before any record is looked at,
  // even with no data.
  EXPECT_EQ(ParseClassicRecords({}, ClassicHeader{}).error().text(), "pcap: classic header required");
}

// The same connection in every container, byte order, link type and address family.
TEST(Parse, DecodesEveryFormatAlike) {
  // One container and link layout for the same conversation. `nanos` reaches only the classic
  // writer, and `extensions` lists IPv6 extension header types in the order they are chained.
  struct Case {
    const char* name;
    uint32_t link;
    bool vlan;
    bool pcapng;
    ByteOrder order;
    bool nanos;
    bool v6;
    std::vector<uint8_t> extensions;
  } cases[] = {
      {"ethernet classic le", ts::kLinkEthernet, false, false, ByteOrder::kLittle, false, false, {}},
      {"ethernet classic be nanos", ts::kLinkEthernet, false, false, ByteOrder::kBig, true, false, {}},
      {"ethernet classic le nanos", ts::kLinkEthernet, false, false, ByteOrder::kLittle, true, false, {}},
      {"ethernet classic be", ts::kLinkEthernet, false, false, ByteOrder::kBig, false, false, {}},
      {"vlan", ts::kLinkEthernet, true, false, ByteOrder::kLittle, false, false, {}},
      {"vlan ipv6", ts::kLinkEthernet, true, false, ByteOrder::kLittle, false, true, {}},
      {"raw ip", ts::kLinkRawIp, false, false, ByteOrder::kLittle, false, false, {}},
      {"raw ipv6", ts::kLinkRawIp, false, false, ByteOrder::kBig, false, true, {}},
      {"bsd loopback", ts::kLinkBsdLoopback, false, false, ByteOrder::kLittle, false, false, {}},
      {"bsd loopback ipv6", ts::kLinkBsdLoopback, false, true, ByteOrder::kLittle, false, true, {}},
      {"linux cooked", ts::kLinkLinuxCooked, false, false, ByteOrder::kLittle, false, false, {}},
      {"linux cooked v2", ts::kLinkLinuxCooked2, false, false, ByteOrder::kBig, false, false, {}},
      {"linux cooked v2 ipv6", ts::kLinkLinuxCooked2, false, true, ByteOrder::kBig, false, true, {}},
      {"pcapng le", ts::kLinkEthernet, false, true, ByteOrder::kLittle, false, false, {}},
      {"pcapng be", ts::kLinkEthernet, false, true, ByteOrder::kBig, false, false, {}},
      {"ipv6 all extension kinds",
       ts::kLinkEthernet,
       false,
       true,
       ByteOrder::kBig,
       false,
       true,
       {ts::kHopByHop, ts::kRouting, ts::kFragment, ts::kDestinationOptions}},
      {"ipv6 eight extensions", ts::kLinkRawIp, false, false, ByteOrder::kLittle, false, true,
       std::vector<uint8_t>(8, ts::kDestinationOptions)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string client = c.v6 ? "2001:db8::2" : "10.0.0.2";
    const std::string server = c.v6 ? "2001:db8:0:1::4" : "1.2.3.4";
    ts::CaptureBuilder capture(c.link);
    capture.Vlan(c.vlan);
    ts::TcpConnection conn(capture, client, 50000, server, 12051, 1000, 7000);
    conn.Handshake().ClientSends("hello").ServerSends("welcome");
    // The one segment that is given the case's extension headers. Its sequence number is 1000 + 1
    // for the SYN + 5 for "hello" = 1006, and it is sent without the ACK flag, which is why the
    // expected line for "bye" shows none.
    ts::TcpSegment with_extensions{client, 50000, server, 12051, conn.client_seq(), 0, ts::kPsh,
                                   ts::ToBytes("bye"), c.extensions};
    capture.Add(with_extensions);
    conn.ServerCloses();
    const Bytes file = c.pcapng ? capture.Pcapng(c.order) : capture.Classic({c.order, c.nanos});
    auto packets = Parse(file);
    ASSERT_TRUE(packets) << packets.error().text();
    // Endpoint text is used for the expected lines so that IPv6 addresses get their brackets, as
    // in "[2001:db8::2]:50000".
    const std::string cl = Endpoint{*ParseIpAddr(client), 50000}.String();
    const std::string sv = Endpoint{*ParseIpAddr(server), 12051}.String();
    // The handshake's pure acknowledgement and the closing FIN carry nothing and are dropped.
    EXPECT_EQ(Describe(*packets), (std::vector<std::string>{
                                      cl + " > " + sv + " seq=1000 SYN []",
                                      sv + " > " + cl + " seq=7000 SYN ACK []",
                                      cl + " > " + sv + " seq=1001 ACK [hello]",
                                      sv + " > " + cl + " seq=7001 ACK [welcome]",
                                      cl + " > " + sv + " seq=1006 [bye]",
                                  }));
  }
}

// A bare IPv4 and TCP packet whose header bytes can be set to values a proper builder would not
// write. The defaults mean version 4 with five 4-byte words (0x45), TCP, a 20-byte TCP header
// (0x50) and PSH with ACK (0x18): 20 + 20 + 3 = 43 bytes. The decoder does not verify checksums,
// so overwriting bytes afterwards does not affect the outcome by itself.
Bytes Ipv4Tcp(uint8_t ihl_byte = 0x45, uint8_t protocol = 6, uint8_t data_offset = 0x50, uint8_t flags = 0x18,
              size_t payload = 3) {
  Bytes ip = ts::BuildIpPacket({"10.0.0.2", 1, "10.0.0.3", 2, 7, 0, flags, Bytes(payload, 'x'), {}});
  ip[0] = ihl_byte;
  ip[9] = protocol;
  // The TCP header is built at offset 20 whatever `ihl_byte` claims; the data offset is its byte
  // 12.
  ip[20 + 12] = data_offset;
  return ip;
}

// A bare IPv6 packet with payload "abc" and the given extension headers between the fixed 40-byte
// header and TCP.
Bytes Ipv6Tcp(std::vector<uint8_t> extensions) {
  return ts::BuildIpPacket({"2001:db8::2", 1, "2001:db8::3", 2, 7, 0, 0x18, ts::ToBytes("abc"), std::move(extensions)});
}

// Sets the length to `n`, which can also grow the buffer with zero bytes. The "ipv4 header beyond
// data" case relies on that: 43 bytes become 59, one short of the 60-byte header that 0x4f claims.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Most of the truncation cases stop one byte before a length the decoder needs: 13 of 14 for
// Ethernet, 17 of 18 with a VLAN tag, 15 of 16 and 19 of 20 for the cooked headers. Loosening a
// check by one therefore shows up here.
TEST(DecodeFrame, KeepsOnlyWellFormedTcpWithPayloadOrSyn) {
  const Bytes good = Ipv4Tcp();
  const Bytes eth = ts::BuildFrame(ts::kLinkEthernet, good);
  Bytes double_vlan = ts::BuildFrame(ts::kLinkEthernet, good, true);
  const uint8_t second_tag[] = {0x81, 0x00, 0x00, 0x07};
  // Offset 16 is where the type after the first tag sits. The inserted bytes put another 0x8100
  // there, and the decoder looks through one tag only.
  double_vlan.insert(double_vlan.begin() + 16, second_tag, second_tag + 4);
  Bytes arp = eth;
  // Only the type changes to 0x0806; the IPv4 packet behind it stays valid, so the rejection has
  // to come from the type.
  arp[12] = 0x08, arp[13] = 0x06;
  Bytes v6_unfit_extension = Ipv6Tcp({ts::kDestinationOptions});
  // The length byte counts 8-byte units after the first one, so 200 means (200 + 1) * 8 bytes, far
  // more than the packet has left.
  v6_unfit_extension[40 + 1] = 200;  // claims 1608 bytes
  Bytes v6_udp = Ipv6Tcp({});
  v6_udp[6] = 17;
  Bytes v5 = good;
  // The header length nibble is still 5, so the version nibble is the only thing wrong.
  v5[0] = 0x55;
  Bytes with_options = good;
  // The header length becomes 6 words, 24 bytes, and has to be changed together with inserting
  // four option bytes at offset 20. TCP then starts at 24; a decoder that assumed 20 would read
  // the options as ports.
  with_options[0] = 0x46;
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 0});  // NOP, NOP, NOP, end of options

  struct Case {
    const char* name;
    uint32_t link;
    Bytes frame;
    bool keep;
  } cases[] = {
      {"ethernet", ts::kLinkEthernet, eth, true},
      {"ethernet too short", ts::kLinkEthernet, Cut(eth, 13), false},
      {"vlan too short", ts::kLinkEthernet, Cut(ts::BuildFrame(ts::kLinkEthernet, good, true), 17), false},
      {"two stacked vlan tags", ts::kLinkEthernet, double_vlan, false},
      {"not ip", ts::kLinkEthernet, arp, false},
      {"unknown link type", 147, good, false},
      {"raw ip empty", ts::kLinkRawIp, {}, false},
      {"raw ip version 5", ts::kLinkRawIp, v5, false},
      {"bsd loopback too short", ts::kLinkBsdLoopback, {2, 0, 0}, false},
      {"cooked too short", ts::kLinkLinuxCooked, Cut(ts::BuildFrame(ts::kLinkLinuxCooked, good), 15), false},
      {"cooked v2 too short", ts::kLinkLinuxCooked2, Cut(ts::BuildFrame(ts::kLinkLinuxCooked2, good), 19), false},
      {"ipv4 short", ts::kLinkRawIp, Cut(good, 19), false},
      {"ipv4 udp", ts::kLinkRawIp, Ipv4Tcp(0x45, 17), false},
      {"ipv4 header under 20", ts::kLinkRawIp, Ipv4Tcp(0x44), false},
      {"ipv4 header beyond data", ts::kLinkRawIp, Cut(Ipv4Tcp(0x4f), 59), false},
      {"ipv4 with options", ts::kLinkRawIp, with_options, true},
      {"tcp short", ts::kLinkRawIp, Cut(good, 39), false},
      {"tcp data offset under 5", ts::kLinkRawIp, Ipv4Tcp(0x45, 6, 0x40), false},
      {"tcp header beyond data", ts::kLinkRawIp, Ipv4Tcp(0x45, 6, 0xf0), false},
      {"tcp pure ack", ts::kLinkRawIp, Ipv4Tcp(0x45, 6, 0x50, 0x10, 0), false},
      {"tcp fin without payload", ts::kLinkRawIp, Ipv4Tcp(0x45, 6, 0x50, 0x11, 0), false},
      {"tcp syn without payload", ts::kLinkRawIp, Ipv4Tcp(0x45, 6, 0x50, 0x02, 0), true},
      {"ipv6 short", ts::kLinkRawIp, Cut(Ipv6Tcp({}), 39), false},
      {"ipv6 not tcp", ts::kLinkRawIp, v6_udp, false},
      {"ipv6 eight extensions", ts::kLinkRawIp, Ipv6Tcp(std::vector<uint8_t>(8, ts::kHopByHop)), true},
      {"ipv6 nine extensions", ts::kLinkRawIp, Ipv6Tcp(std::vector<uint8_t>(9, ts::kHopByHop)), false},
      {"ipv6 extension that does not fit", ts::kLinkRawIp, v6_unfit_extension, false},
      {"ipv6 fragment header cut", ts::kLinkRawIp, Cut(Ipv6Tcp({ts::kFragment}), 47), false},
      {"ipv6 option header cut", ts::kLinkRawIp, Cut(Ipv6Tcp({ts::kRouting}), 41), false},
  };
  for (const Case& c : cases) {
    // A fresh packet for each case: a rejected frame may already have filled in some fields, such
    // as the addresses, so the contents mean something only when DecodeFrame returns true.
    Packet p;
    EXPECT_EQ(DecodeFrame(c.link, c.frame, p), c.keep) << c.name;
  }
}

TEST(DecodeFrame, PayloadRunsToTheEndOfTheCapturedFrame) {
  // The IP total length is not consulted: Ethernet padding becomes payload.
  Bytes frame = ts::BuildFrame(ts::kLinkEthernet, Ipv4Tcp(0x45, 6, 0x50, 0x18, 2));
  // Both bytes are added before decoding, because the payload is a view into `frame` and a later
  // reallocation would leave it dangling. Two payload bytes and two of padding give the expected
  // size of 4.
  frame.push_back(0);
  frame.push_back(0);
  Packet p;
  ASSERT_TRUE(DecodeFrame(ts::kLinkEthernet, frame, p));
  EXPECT_EQ(p.payload.size(), 4u);
  EXPECT_EQ(p.payload.data(), frame.data() + frame.size() - 4);  // a view, not a copy
}

// Three segments with payloads of 3, 3 and 5 bytes and no handshake, so each one is kept for its
// payload. The last record is two bytes longer than the others, which the tests that cut this file
// have to allow for.
ts::CaptureBuilder ThreeDataPackets(uint32_t link = ts::kLinkRawIp) {
  ts::CaptureBuilder capture(link);
  ts::TcpConnection(capture, "10.0.0.2", 50000, "1.2.3.4", 12051, 100)
      .ClientSends("one")
      .ClientSends("two")
      .ClientSends("three");
  return capture;
}

TEST(Parse, ClassicRecordWalk) {
  // A file of only the global header is a valid, empty capture, not an error.
  EXPECT_TRUE(Parse(ts::ClassicGlobalHeader(ts::kLinkEthernet))->empty());

  const Bytes file = ThreeDataPackets().Classic();
  // Each cut is shorter than the last record's frame, so that record's header stays whole while
  // its data runs out. The two records before it must still be returned.
  for (size_t cut : {size_t(1), size_t(10), size_t(16)}) {
    auto packets = Parse(ByteView(file).first(file.size() - cut));
    ASSERT_TRUE(packets);
    EXPECT_EQ(packets->size(), 2u) << "cut " << cut;
  }
  // The link type is read as a whole 32-bit field: an unknown value decodes nothing.
  Bytes odd_link = file;
  // Byte 22 is the third byte of the little-endian link type at 20. A reader that took only the
  // low 16 bits would still see 101 and decode the packets.
  odd_link[22] = 1;  // link type 101 + 0x10000
  EXPECT_TRUE(Parse(odd_link)->empty());
}

TEST(ParseClassicRecords, ConsumesUpToTheFirstIncompleteRecord) {
  const Bytes file = ThreeDataPackets().Classic({ByteOrder::kBig});
  auto header = ReadClassicHeader(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->order, ByteOrder::kBig);
  EXPECT_EQ(header->link_type, ts::kLinkRawIp);
  EXPECT_EQ(header->header_len, 24);
  // ParseClassicRecords expects to start at a record, so the global header is taken off first.
  const ByteView records = ByteView(file).subspan(24);
  // This is the length of the first record only because integer division drops a remainder: with
  // 40 bytes of IP and TCP headers the records are 59, 59 and 61 bytes, and 179 / 3 gives 59.
  // Other payload lengths in ThreeDataPackets could break this.
  const size_t record_len = (records.size()) / 3;
  // A prefix of the records and what it should yield. 15 bytes do not hold a record header;
  // `record_len` + 20 holds the second record's header and 4 bytes of its frame, so `consumed`
  // must stay at the end of the first record for a caller to continue from there.
  struct Case {
    size_t len;
    size_t packets;
    size_t consumed;
  } cases[] = {{0, 0, 0}, {15, 0, 0}, {record_len, 1, record_len}, {record_len + 20, 1, record_len},
               {records.size(), 3, records.size()}};
  for (const Case& c : cases) {
    auto r = ParseClassicRecords(records.first(c.len), *header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packets.size(), c.packets) << c.len;
    EXPECT_EQ(r->consumed, c.consumed) << c.len;
  }
}

// One PSH and ACK segment with fixed addresses, ports and sequence number, so that frames differ
// only in payload and link layer. The payload is a C string and cannot contain a zero byte.
Bytes DataFrame(uint32_t link, const char* payload) {
  return ts::BuildFrame(link, ts::BuildIpPacket({"10.0.0.2", 1, "10.0.0.3", 2, 7, 0, 0x18, ts::ToBytes(payload), {}}));
}

// A failed parse becomes a single entry starting with "error: ", which keeps it distinct from a
// successful parse without packets. The payloads are copied into strings, so the result does not
// depend on `file` afterwards.
std::vector<std::string> PayloadTexts(ByteView file) {
  std::vector<std::string> out;
  auto packets = Parse(file);
  if (!packets) return {"error: " + packets.error().text()};
  for (const Packet& p : *packets) out.push_back(base::ToString(p.payload));
  return out;
}

TEST(Parse, PcapngSectionsInterfacesAndBlocks) {
  // The two frames need different link types to tell the interfaces apart. Read as Ethernet, the
  // raw IP frame has its source address 10.0 where the type belongs, giving 0x0A00, and is
  // dropped.
  const Bytes eth_a = DataFrame(ts::kLinkEthernet, "a");
  const Bytes raw_b = DataFrame(ts::kLinkRawIp, "b");
  ts::PcapngWriter w;
  w.Section(ByteOrder::kLittle)
      .Enhanced(0, eth_a)                  // no interface yet: skipped
      .Simple(eth_a)                       // likewise
      .Interface(ts::kLinkEthernet)
      .Interface(ts::kLinkRawIp)
      .Block(0x0BAD, ts::ToBytes("custom"))  // unknown block: skipped by its length
      .Enhanced(0, eth_a)
      .Enhanced(1, raw_b)
      .Simple(eth_a)                       // the first interface's link type
      .Enhanced(2, raw_b)                  // undescribed interface
      .Section(ByteOrder::kBig)            // fresh interface list, big-endian from here
      .Enhanced(0, raw_b)
      .Interface(ts::kLinkRawIp)
      .Enhanced(0, raw_b)
      .Simple(raw_b);
  // Two packets come from interfaces 0 and 1, one from the simple block and two from the second
  // section. If the new section kept the old interface list, its raw IP interface would be number
  // 2, and the last two blocks, read through interface 0 as Ethernet, would be lost.
  EXPECT_EQ(PayloadTexts(w.bytes()), (std::vector<std::string>{"a", "b", "a", "b", "b"}));
}

// Every packet keeps its record's capture time, in whatever unit and byte order the file
// counts it.
TEST(Parse, PacketsKeepTheirCaptureTime) {
  constexpr int64_t kFirst = int64_t(1700000000) * 1000000000;  // the test captures' first packet
  const struct {
    const char* name;
    bool pcapng;
    ByteOrder order;
    bool nanos;
  } layouts[] = {
      {"classic le micro", false, ByteOrder::kLittle, false},
      {"classic be nano", false, ByteOrder::kBig, true},
      {"pcapng le", true, ByteOrder::kLittle, false},
      {"pcapng be", true, ByteOrder::kBig, false},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const ts::CaptureBuilder capture = ThreeDataPackets();
    // The file is a temporary that is gone after this statement, so only the packet count and
    // times may be used below, not the payloads.
    auto packets = Parse(l.pcapng ? capture.Pcapng(l.order) : capture.Classic({l.order, l.nanos}));
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    // The packets are 1 ms apart, which microsecond and nanosecond files both hold exactly, so one
    // expectation fits every layout.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*packets)[i].time_ns, kFirst + int64_t(i) * 1000000) << i;
  }

  // PCAPNG interfaces name their own unit (if_tsresol) and offset (if_tsoffset); a simple
  // packet block has no time at all.
  auto interface = [](ByteOrder order, std::vector<std::pair<uint16_t, Bytes>> options) {
    // The fixed part is 8 bytes: link type, two reserved bytes and snapshot length. The reader
    // looks for the first option right after it.
    Bytes body;
    base::Append16(body, order, uint16_t(ts::kLinkRawIp));
    base::Append16(body, order, 0);
    base::Append32(body, order, 65535);
    for (const auto& [code, value] : options) {
      base::Append16(body, order, code);
      base::Append16(body, order, uint16_t(value.size()));
      body.insert(body.end(), value.begin(), value.end());
      // Values are padded to 4 bytes while the length field keeps the true size. A one-byte value
      // ends at 8 + 4 + 1 = 13 and is padded to 16, matching the reader's step of 4 + 4 bytes.
      body.resize((body.size() + 3) / 4 * 4, 0);
    }
    base::Append32(body, order, 0);  // opt_endofopt
    return body;
  };
  auto le64 = [](int64_t v) {
    Bytes b;
    // Least significant byte first, which matches the little-endian section these options are
    // written into.
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    return b;
  };
  const Bytes frame = DataFrame(ts::kLinkRawIp, "x");
  // Timestamps in different units and the nanoseconds they must become. With 0x8a the high bit
  // selects powers of two and the rest is 10, so 512 extra ticks of 1/1024 s are half a second. In
  // the last case the ticks lie 100 seconds early and the offset adds them back; its options are
  // also not in ascending order of code.
  const struct {
    const char* name;
    std::vector<std::pair<uint16_t, Bytes>> options;
    uint64_t ticks;
    int64_t want_ns;
  } units[] = {
      {"default microseconds", {}, 1700000000000001, kFirst + 1000},
      {"nanoseconds", {{9, {9}}}, uint64_t(kFirst) + 7, kFirst + 7},
      {"milliseconds", {{9, {3}}}, 1700000000123, kFirst + 123000000},
      {"1/1024 s", {{9, {0x8a}}}, uint64_t(1700000000) * 1024 + 512, kFirst + 500000000},
      {"offset in seconds", {{14, le64(100)}, {9, {6}}}, 1700000000000000 - 100000000, kFirst},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    ts::PcapngWriter w;
    w.Section(ByteOrder::kLittle).Block(1, interface(ByteOrder::kLittle, u.options)).Enhanced(0, frame, u.ticks);
    // The simple block has to follow the enhanced one: the parser reuses one Packet, so a time
    // that was not reset would show up here as the previous packet's.
    w.Simple(frame);
    auto packets = Parse(w.bytes());
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 2u);
    EXPECT_EQ((*packets)[0].time_ns, u.want_ns);
    EXPECT_EQ((*packets)[1].time_ns, kNoPacketTime);
  }
}

TEST(Parse, PcapngMalformedBlocksEndTheWalk) {
  const Bytes frame = DataFrame(ts::kLinkEthernet, "a");
  ts::PcapngWriter w;
  w.Section().Interface(ts::kLinkEthernet).Enhanced(0, frame).Enhanced(0, frame);
  const Bytes good = w.bytes();
  // The section header takes 28 bytes and the interface block 20; the rest is two equal packet
  // blocks, so half of it is the last one.
  const size_t second = good.size() - (good.size() - 28 - 20) / 2;  // start of the last block

  Bytes short_length = good;
  // 11 is one below the 12 bytes that the type and the two length fields need.
  short_length[second + 4] = 11, short_length[second + 5] = 0;
  Bytes past_end = good;
  past_end[second + 5] = 0x10;  // 4 KiB more than the file holds
  Bytes short_block_body = ts::PcapngWriter().Section().Interface(ts::kLinkEthernet).bytes();
  // An enhanced packet block of 28 bytes whose two lengths agree, so the walk steps over it
  // normally. Its 16-byte body is smaller than the 20 bytes of fixed fields, and no packet may
  // come out of it.
  const uint8_t tiny_epb[] = {6, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0};
  short_block_body.insert(short_block_body.end(), tiny_epb, tiny_epb + sizeof tiny_epb);
  Bytes lying_capture_len = good;
  // Past the 8 bytes of type and length, the captured length is at body offset 12. The block's own
  // lengths still agree, so only this packet is dropped: 255 + 20 bytes do not fit its body.
  lying_capture_len[second + 8 + 12] = 0xff;  // captured length beyond the block

  EXPECT_EQ(PayloadTexts(good), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(PayloadTexts(short_length), (std::vector<std::string>{"a"}));
  EXPECT_EQ(PayloadTexts(past_end), (std::vector<std::string>{"a"}));
  EXPECT_EQ(PayloadTexts(ByteView(good).first(good.size() - 1)), (std::vector<std::string>{"a"}));
  // The first four bytes are enough to recognise the format, so the result is an empty list and
  // not an error entry.
  EXPECT_EQ(PayloadTexts(ByteView(good).first(10)), (std::vector<std::string>{}));  // section header cut
  EXPECT_EQ(PayloadTexts(short_block_body), (std::vector<std::string>{}));          // an EPB under 32 bytes
  EXPECT_EQ(PayloadTexts(lying_capture_len), (std::vector<std::string>{"a"}));
}

// A capture of six data packets "p0" to "p5" and the offset of every record or block in it.
struct Numbered {
  Bytes file;
  std::vector<size_t> at;  // offset of each packet's record or block, then the file size
};

// `link` changes only the global header; the frames stay Ethernet. With an unsupported link type
// the parser stops before it looks at a record.
Numbered NumberedClassic(uint32_t link = ts::kLinkEthernet) {
  Numbered n;
  n.file = ts::ClassicGlobalHeader(link);
  for (int i = 0; i < 6; ++i) {
    n.at.push_back(n.file.size());
    const std::string payload = "p" + std::to_string(i);
    // The times are 1 ms apart on purpose: when looking for a lost boundary, the parser rejects
    // records whose time is far from the first one's.
    ts::AppendClassicRecord(n.file, DataFrame(ts::kLinkEthernet, payload.c_str()), 1765000000000000000 + i * 1000000);
  }
  n.at.push_back(n.file.size());
  return n;
}

Numbered NumberedPcapng() {
  ts::PcapngWriter w;
  w.Section().Interface(ts::kLinkEthernet);
  Numbered n;
  for (int i = 0; i < 6; ++i) {
    n.at.push_back(w.bytes().size());
    const std::string payload = "p" + std::to_string(i);
    w.Enhanced(0, DataFrame(ts::kLinkEthernet, payload.c_str()));
  }
  n.file = w.bytes();
  n.at.push_back(n.file.size());
  return n;
}

// Overwrites four bytes in place, little-endian as in both numbered captures, so the recorded
// offsets stay valid. The caller must make sure that `at` + 4 is within the buffer.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::vector<std::string> PayloadTexts(const std::vector<Packet>& packets) {
  std::vector<std::string> out;
  for (const Packet& p : packets) out.push_back(base::ToString(p.payload));
  return out;
}

// Damage inside a capture: what was read before it is kept, it is named with its offset, and
// where the format lets the next record be found, the rest is read too.
TEST(Parse, DamagedCapturesKeepWhatCanBeReadAndSayWhatWasLost) {
  const Numbered classic = NumberedClassic();
  const Numbered ng = NumberedPcapng();
  const std::vector<std::string> all = {"p0", "p1", "p2", "p3", "p4", "p5"};
  const std::vector<std::string> without_p2 = {"p0", "p1", "p3", "p4", "p5"};
  // Takes the capture by value, so each case changes its own copy and the shared one stays whole.
  auto with = [](Bytes b, auto&& change) {
    change(b);
    return b;
  };
  Bytes junk_after_header = ts::ClassicGlobalHeader(ts::kLinkEthernet);
  // A fixed formula instead of a random generator, so each run sees the same bytes. Bytes 8 to 11
  // are 100, 238, 125 and 12, which read as a record length of 209579620, and no later offset
  // passes as a record.
  for (int i = 0; i < 4096; ++i) junk_after_header.push_back(uint8_t((i * 7919) % 251));
  ts::PcapngWriter odd_interface;
  odd_interface.Section().Interface(147).Interface(ts::kLinkEthernet);
  const size_t odd_first = odd_interface.bytes().size();
  // "x" and "y" make blocks of equal size, so half the distance from `odd_first` to `odd_second`
  // is where the first block ends and reading goes on.
  odd_interface.Enhanced(0, DataFrame(ts::kLinkEthernet, "x")).Enhanced(1, DataFrame(ts::kLinkEthernet, "y"));
  const size_t odd_second = odd_interface.bytes().size();
  // The second packet on the unreadable interface adds its bytes to the loss but is not counted as
  // another part, so `parts` stays 1.
  odd_interface.Enhanced(0, DataFrame(ts::kLinkEthernet, "z"));

  struct Case {
    std::string name;
    Bytes file;
    std::vector<std::string> payloads;
    size_t offset;         // of the first damage; 0 with no damage
    std::string problem;   // the start of its description
    size_t resumed_at;
    uint64_t skipped;
    int64_t parts;
  };
  // Start and end of packet 2 in both files. A classic record here is 16 + 14 + 40 + 2 = 72 bytes,
  // so `c2` is 24 + 2 * 72 = 168 and `c3` is 240. Damaging packet 2 should lose exactly those 72
  // bytes, because packet 3 is confirmed by packet 4.
  const size_t c2 = classic.at[2], c3 = classic.at[3], n2 = ng.at[2], n3 = ng.at[3];
  const Case cases[] = {
      {"classic whole", classic.file, all, 0, "", 0, 0, 0},
      {"classic length 2 GB", with(classic.file, [&](Bytes& b) { Put32(b, c2 + 8, 0x80000000); }), without_p2, c2,
       "record length 2147483648 is above the capture limit", c3, c3 - c2, 1},
      {"classic length 0xFFFFFFFF", with(classic.file, [&](Bytes& b) { Put32(b, c2 + 8, 0xFFFFFFFF); }), without_p2,
       c2, "record length 4294967295", c3, c3 - c2, 1},
      {"classic length 200000 that fits the file",
       with(classic.file, [&](Bytes& b) { Put32(b, c2 + 8, 200000); }), without_p2, c2,
       "record length 200000 is above the frame's own length", c3, c3 - c2, 1},
      {"classic length one byte too long", with(classic.file, [&](Bytes& b) { Put32(b, c2 + 8, uint32_t(c3 - c2 - 15)); }),
       without_p2, c2, "record length", c3, c3 - c2, 1},
      {"classic cut inside the last record", Bytes(classic.file.begin(), classic.file.end() - 5),
       {"p0", "p1", "p2", "p3", "p4"}, classic.at[5], "the file ends inside a record of", 0,
       classic.at[6] - 5 - classic.at[5], 1},
      {"classic cut inside a record header", Bytes(classic.file.begin(), classic.file.begin() + classic.at[5] + 9),
       {"p0", "p1", "p2", "p3", "p4"}, classic.at[5], "the file ends inside a record header (9 of 16 bytes)", 0, 9, 1},
      // Reading goes on only at a record that the next one confirms, so the two damaged
      // records have good ones between them.
      {"classic two damaged records", with(classic.file, [&](Bytes& b) {
         Put32(b, classic.at[1] + 8, 0x80000000);
         // Packet 5 has no record after it; ending exactly at the end of the file confirms it
         // instead. The two losses add up to 72 + 72 = 144 bytes.
         Put32(b, classic.at[4] + 8, 0x80000000);
       }), {"p0", "p2", "p3", "p5"}, classic.at[1], "record length 2147483648", c2,
       (c2 - classic.at[1]) + (classic.at[5] - classic.at[4]), 2},
      {"classic random bytes after the header", junk_after_header, {}, 24, "record length", 0, 4096, 1},
      {"classic unknown link type", NumberedClassic(147).file, {}, 20, "link type 147 is not one this reader decodes", 0,
       NumberedClassic(147).file.size() - 24, 1},
      {"pcapng whole", ng.file, all, 0, "", 0, 0, 0},
      {"pcapng block length 2 GB", with(ng.file, [&](Bytes& b) { Put32(b, n2 + 4, 0x80000000); }), without_p2, n2,
       "block length 2147483648 runs past the end of the file", n3, n3 - n2, 1},
      {"pcapng block length that fits but is wrong", with(ng.file, [&](Bytes& b) { Put32(b, n2 + 4, uint32_t(n3 - n2 + 8)); }),
       without_p2, n2, "block length", n3, n3 - n2, 1},
      {"pcapng trailing length differs", with(ng.file, [&](Bytes& b) { Put32(b, n3 - 4, 12); }), without_p2, n2,
       "block length", n3, n3 - n2, 1},
      {"pcapng cut inside the last block", Bytes(ng.file.begin(), ng.file.end() - 6), {"p0", "p1", "p2", "p3", "p4"},
       ng.at[5], "block length", 0, ng.at[6] - 6 - ng.at[5], 1},
      {"pcapng interface of an unknown link type", odd_interface.bytes(), {"y"}, odd_first,
       "link type 147 of interface 0 is not one this reader decodes", odd_first + (odd_second - odd_first) / 2,
       (odd_second - odd_first) / 2 + (odd_interface.bytes().size() - odd_second), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because Add records the offset, problem and resume point only for the
    // first part and sums the rest.
    CaptureDamage damage;
    auto packets = Parse(c.file, &damage);
    ASSERT_TRUE(packets) << packets.error().text();
    EXPECT_EQ(PayloadTexts(*packets), c.payloads);
    EXPECT_EQ(damage.Any(), c.parts > 0);
    EXPECT_EQ(damage.offset, c.offset);
    // Only the start is compared, since the remainder can hold sizes that depend on the built
    // frames.
    EXPECT_TRUE(damage.problem.starts_with(c.problem)) << damage.problem;
    EXPECT_EQ(damage.resumed_at, c.resumed_at);
    EXPECT_EQ(damage.skipped_bytes, c.skipped);
    EXPECT_EQ(damage.parts, c.parts);
  }
}

TEST(CaptureDamage, TextNamesOffsetProblemAndLoss) {
  CaptureDamage d;
  d.Add(5242904, "record length 2147483648 is above the capture limit of 262144 bytes", 1514, 5244418);
  // The second part changes only the totals: 1514 + 36 = 1550 bytes in 2 parts. The offset,
  // problem and resume point in the text remain those of the first call.
  d.Add(6000000, "the file ends inside a record of 1500 bytes (20 bytes present)", 36, 0);
  EXPECT_EQ(d.Text(),
            "damaged at byte 5242904: record length 2147483648 is above the capture limit of 262144 bytes; read on at "
            "byte 5244418; 1550 bytes in 2 damaged parts could not be read");
}

}  // namespace
}  // namespace ostvald::pcap

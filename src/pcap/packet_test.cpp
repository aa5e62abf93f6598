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

std::string ParseError(ByteView data) {
  auto r = Parse(data);
  return r ? "no error" : r.error().text();
}

TEST(Parse, RefusesWhatIsNotACaptureFile) {
  const Bytes three = {0xA1, 0xB2, 0xC3};
  const Bytes text = ts::ToBytes("GET / HTTP/1.1\r\n");
  const Bytes short_classic = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0};
  EXPECT_EQ(ParseError({}), "pcap: file too short (0 bytes)");
  EXPECT_EQ(ParseError(three), "pcap: file too short (3 bytes)");
  EXPECT_EQ(ParseError(text), "pcap: unrecognized file magic 0x47455420 (not classic pcap or pcapng)");
  EXPECT_EQ(ParseError(short_classic), "pcap: truncated global header");

  Bytes pcapng = ts::PcapngWriter().Section().bytes();
  auto h = ReadClassicHeader(pcapng);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "pcap: unrecognized classic magic 0x0a0d0d0a");
  EXPECT_EQ(ReadClassicHeader(short_classic).error().text(), "pcap: truncated global header");
  EXPECT_EQ(ParseClassicRecords({}, ClassicHeader{}).error().text(), "pcap: classic header required");
}

// The same connection in every container, byte order, link type and address family.
TEST(Parse, DecodesEveryFormatAlike) {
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
      {"raw ip", ts::kLinkRawIP, false, false, ByteOrder::kLittle, false, false, {}},
      {"raw ipv6", ts::kLinkRawIP, false, false, ByteOrder::kBig, false, true, {}},
      {"bsd loopback", ts::kLinkBSDLoopback, false, false, ByteOrder::kLittle, false, false, {}},
      {"bsd loopback ipv6", ts::kLinkBSDLoopback, false, true, ByteOrder::kLittle, false, true, {}},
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
      {"ipv6 eight extensions", ts::kLinkRawIP, false, false, ByteOrder::kLittle, false, true,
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
    ts::TcpSegment with_extensions{client, 50000, server, 12051, conn.client_seq(), 0, ts::kPsh,
                                   ts::ToBytes("bye"), c.extensions};
    capture.Add(with_extensions);
    conn.ServerCloses();
    const Bytes file = c.pcapng ? capture.Pcapng(c.order) : capture.Classic({c.order, c.nanos});
    auto packets = Parse(file);
    ASSERT_TRUE(packets) << packets.error().text();
    const std::string cl = Endpoint{*ParseIPAddr(client), 50000}.String();
    const std::string sv = Endpoint{*ParseIPAddr(server), 12051}.String();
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

Bytes Ipv4Tcp(uint8_t ihl_byte = 0x45, uint8_t protocol = 6, uint8_t data_offset = 0x50, uint8_t flags = 0x18,
              size_t payload = 3) {
  Bytes ip = ts::BuildIpPacket({"10.0.0.2", 1, "10.0.0.3", 2, 7, 0, flags, Bytes(payload, 'x'), {}});
  ip[0] = ihl_byte;
  ip[9] = protocol;
  ip[20 + 12] = data_offset;
  return ip;
}

Bytes Ipv6Tcp(std::vector<uint8_t> extensions) {
  return ts::BuildIpPacket({"2001:db8::2", 1, "2001:db8::3", 2, 7, 0, 0x18, ts::ToBytes("abc"), std::move(extensions)});
}

Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(DecodeFrame, KeepsOnlyWellFormedTcpWithPayloadOrSyn) {
  const Bytes good = Ipv4Tcp();
  const Bytes eth = ts::BuildFrame(ts::kLinkEthernet, good);
  Bytes double_vlan = ts::BuildFrame(ts::kLinkEthernet, good, true);
  const uint8_t second_tag[] = {0x81, 0x00, 0x00, 0x07};
  double_vlan.insert(double_vlan.begin() + 16, second_tag, second_tag + 4);
  Bytes arp = eth;
  arp[12] = 0x08, arp[13] = 0x06;
  Bytes v6_unfit_extension = Ipv6Tcp({ts::kDestinationOptions});
  v6_unfit_extension[40 + 1] = 200;  // claims 1608 bytes
  Bytes v6_udp = Ipv6Tcp({});
  v6_udp[6] = 17;
  Bytes v5 = good;
  v5[0] = 0x55;
  Bytes with_options = good;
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
      {"raw ip empty", ts::kLinkRawIP, {}, false},
      {"raw ip version 5", ts::kLinkRawIP, v5, false},
      {"bsd loopback too short", ts::kLinkBSDLoopback, {2, 0, 0}, false},
      {"cooked too short", ts::kLinkLinuxCooked, Cut(ts::BuildFrame(ts::kLinkLinuxCooked, good), 15), false},
      {"cooked v2 too short", ts::kLinkLinuxCooked2, Cut(ts::BuildFrame(ts::kLinkLinuxCooked2, good), 19), false},
      {"ipv4 short", ts::kLinkRawIP, Cut(good, 19), false},
      {"ipv4 udp", ts::kLinkRawIP, Ipv4Tcp(0x45, 17), false},
      {"ipv4 header under 20", ts::kLinkRawIP, Ipv4Tcp(0x44), false},
      {"ipv4 header beyond data", ts::kLinkRawIP, Cut(Ipv4Tcp(0x4f), 59), false},
      {"ipv4 with options", ts::kLinkRawIP, with_options, true},
      {"tcp short", ts::kLinkRawIP, Cut(good, 39), false},
      {"tcp data offset under 5", ts::kLinkRawIP, Ipv4Tcp(0x45, 6, 0x40), false},
      {"tcp header beyond data", ts::kLinkRawIP, Ipv4Tcp(0x45, 6, 0xf0), false},
      {"tcp pure ack", ts::kLinkRawIP, Ipv4Tcp(0x45, 6, 0x50, 0x10, 0), false},
      {"tcp fin without payload", ts::kLinkRawIP, Ipv4Tcp(0x45, 6, 0x50, 0x11, 0), false},
      {"tcp syn without payload", ts::kLinkRawIP, Ipv4Tcp(0x45, 6, 0x50, 0x02, 0), true},
      {"ipv6 short", ts::kLinkRawIP, Cut(Ipv6Tcp({}), 39), false},
      {"ipv6 not tcp", ts::kLinkRawIP, v6_udp, false},
      {"ipv6 eight extensions", ts::kLinkRawIP, Ipv6Tcp(std::vector<uint8_t>(8, ts::kHopByHop)), true},
      {"ipv6 nine extensions", ts::kLinkRawIP, Ipv6Tcp(std::vector<uint8_t>(9, ts::kHopByHop)), false},
      {"ipv6 extension that does not fit", ts::kLinkRawIP, v6_unfit_extension, false},
      {"ipv6 fragment header cut", ts::kLinkRawIP, Cut(Ipv6Tcp({ts::kFragment}), 47), false},
      {"ipv6 option header cut", ts::kLinkRawIP, Cut(Ipv6Tcp({ts::kRouting}), 41), false},
  };
  for (const Case& c : cases) {
    Packet p;
    EXPECT_EQ(DecodeFrame(c.link, c.frame, p), c.keep) << c.name;
  }
}

TEST(DecodeFrame, PayloadRunsToTheEndOfTheCapturedFrame) {
  // The IP total length is not consulted: Ethernet padding becomes payload.
  Bytes frame = ts::BuildFrame(ts::kLinkEthernet, Ipv4Tcp(0x45, 6, 0x50, 0x18, 2));
  frame.push_back(0);
  frame.push_back(0);
  Packet p;
  ASSERT_TRUE(DecodeFrame(ts::kLinkEthernet, frame, p));
  EXPECT_EQ(p.payload.size(), 4u);
  EXPECT_EQ(p.payload.data(), frame.data() + frame.size() - 4);  // a view, not a copy
}

ts::CaptureBuilder ThreeDataPackets(uint32_t link = ts::kLinkRawIP) {
  ts::CaptureBuilder capture(link);
  ts::TcpConnection(capture, "10.0.0.2", 50000, "1.2.3.4", 12051, 100)
      .ClientSends("one")
      .ClientSends("two")
      .ClientSends("three");
  return capture;
}

TEST(Parse, ClassicRecordWalk) {
  EXPECT_TRUE(Parse(ts::ClassicGlobalHeader(ts::kLinkEthernet))->empty());

  const Bytes file = ThreeDataPackets().Classic();
  for (size_t cut : {size_t(1), size_t(10), size_t(16)}) {
    auto packets = Parse(ByteView(file).first(file.size() - cut));
    ASSERT_TRUE(packets);
    EXPECT_EQ(packets->size(), 2u) << "cut " << cut;
  }
  // The link type is read as a whole 32-bit field: an unknown value decodes nothing.
  Bytes odd_link = file;
  odd_link[22] = 1;  // link type 101 + 0x10000
  EXPECT_TRUE(Parse(odd_link)->empty());
}

TEST(ParseClassicRecords, ConsumesUpToTheFirstIncompleteRecord) {
  const Bytes file = ThreeDataPackets().Classic({ByteOrder::kBig});
  auto header = ReadClassicHeader(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->order, ByteOrder::kBig);
  EXPECT_EQ(header->link_type, ts::kLinkRawIP);
  EXPECT_EQ(header->header_len, 24);
  const ByteView records = ByteView(file).subspan(24);
  const size_t record_len = (records.size()) / 3;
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

Bytes DataFrame(uint32_t link, const char* payload) {
  return ts::BuildFrame(link, ts::BuildIpPacket({"10.0.0.2", 1, "10.0.0.3", 2, 7, 0, 0x18, ts::ToBytes(payload), {}}));
}

std::vector<std::string> PayloadTexts(ByteView file) {
  std::vector<std::string> out;
  auto packets = Parse(file);
  if (!packets) return {"error: " + packets.error().text()};
  for (const Packet& p : *packets) out.push_back(base::ToString(p.payload));
  return out;
}

TEST(Parse, PcapngSectionsInterfacesAndBlocks) {
  const Bytes eth_a = DataFrame(ts::kLinkEthernet, "a");
  const Bytes raw_b = DataFrame(ts::kLinkRawIP, "b");
  ts::PcapngWriter w;
  w.Section(ByteOrder::kLittle)
      .Enhanced(0, eth_a)                  // no interface yet: skipped
      .Simple(eth_a)                       // likewise
      .Interface(ts::kLinkEthernet)
      .Interface(ts::kLinkRawIP)
      .Block(0x0BAD, ts::ToBytes("custom"))  // unknown block: skipped by its length
      .Enhanced(0, eth_a)
      .Enhanced(1, raw_b)
      .Simple(eth_a)                       // the first interface's link type
      .Enhanced(2, raw_b)                  // undescribed interface
      .Section(ByteOrder::kBig)            // fresh interface list, big-endian from here
      .Enhanced(0, raw_b)
      .Interface(ts::kLinkRawIP)
      .Enhanced(0, raw_b)
      .Simple(raw_b);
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
    auto packets = Parse(l.pcapng ? capture.Pcapng(l.order) : capture.Classic({l.order, l.nanos}));
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*packets)[i].time_ns, kFirst + int64_t(i) * 1000000) << i;
  }

  // PCAPNG interfaces name their own unit (if_tsresol) and offset (if_tsoffset); a simple
  // packet block has no time at all.
  auto interface = [](ByteOrder order, std::vector<std::pair<uint16_t, Bytes>> options) {
    Bytes body;
    base::Append16(body, order, uint16_t(ts::kLinkRawIP));
    base::Append16(body, order, 0);
    base::Append32(body, order, 65535);
    for (const auto& [code, value] : options) {
      base::Append16(body, order, code);
      base::Append16(body, order, uint16_t(value.size()));
      body.insert(body.end(), value.begin(), value.end());
      body.resize((body.size() + 3) / 4 * 4, 0);
    }
    base::Append32(body, order, 0);  // opt_endofopt
    return body;
  };
  auto le64 = [](int64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    return b;
  };
  const Bytes frame = DataFrame(ts::kLinkRawIP, "x");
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
  const size_t second = good.size() - (good.size() - 28 - 20) / 2;  // start of the last block

  Bytes short_length = good;
  short_length[second + 4] = 11, short_length[second + 5] = 0;
  Bytes past_end = good;
  past_end[second + 5] = 0x10;  // 4 KiB more than the file holds
  Bytes short_block_body = ts::PcapngWriter().Section().Interface(ts::kLinkEthernet).bytes();
  const uint8_t tiny_epb[] = {6, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0};
  short_block_body.insert(short_block_body.end(), tiny_epb, tiny_epb + sizeof tiny_epb);
  Bytes lying_capture_len = good;
  lying_capture_len[second + 8 + 12] = 0xff;  // captured length beyond the block

  EXPECT_EQ(PayloadTexts(good), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(PayloadTexts(short_length), (std::vector<std::string>{"a"}));
  EXPECT_EQ(PayloadTexts(past_end), (std::vector<std::string>{"a"}));
  EXPECT_EQ(PayloadTexts(ByteView(good).first(good.size() - 1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(PayloadTexts(ByteView(good).first(10)), (std::vector<std::string>{}));  // section header cut
  EXPECT_EQ(PayloadTexts(short_block_body), (std::vector<std::string>{}));          // an EPB under 32 bytes
  EXPECT_EQ(PayloadTexts(lying_capture_len), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace ostvald::pcap

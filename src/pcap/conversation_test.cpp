#include "pcap/conversation.h"

#include <gtest/gtest.h>

#include "support/pcap_writer.h"

namespace ostvald::pcap {
namespace {

namespace ts = testsupport;
using base::Bytes;

// Parses a capture built by `build`; the file bytes live in the fixture.
class Capture {
 public:
  explicit Capture(const ts::CaptureBuilder& builder) : file_(builder.Classic()) {
    auto packets = Parse(file_);
    EXPECT_TRUE(packets);
    packets_ = std::move(*packets);
  }
  const std::vector<Packet>& packets() const { return packets_; }
  std::vector<Conversation> Conversations() const { return pcap::Conversations(packets_); }

 private:
  Bytes file_;
  std::vector<Packet> packets_;
};

IPAddr Addr(const char* text) { return *ParseIpAddr(text); }
Endpoint Ep(const char* text, uint16_t port) { return {Addr(text), port}; }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Conversations, GroupsBothDirectionsUnderTheLesserEndpoint) {
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection game(b, "10.0.0.2", 50000, "1.2.3.4", 12051);
  ts::TcpConnection other(b, "10.0.0.2", 50001, "1.2.3.4", 12051);
  game.ClientSends("abc");
  other.ClientSends("x");
  game.ServerSends("defgh");
  Capture c(b);
  auto convs = c.Conversations();
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(convs[0].a.String(), "1.2.3.4:12051");
  EXPECT_EQ(convs[0].b.String(), "10.0.0.2:50000");
  EXPECT_EQ(convs[0].bytes, 8);
  ASSERT_EQ(convs[0].packets.size(), 2u);
  EXPECT_EQ(base::AsChars(convs[0].packets[0].payload), "abc");  // capture order kept
  EXPECT_EQ(base::AsChars(convs[0].packets[1].payload), "defgh");
  EXPECT_EQ(convs[1].b.String(), "10.0.0.2:50001");
  // Same address on both sides: the lower port is A.
  ts::CaptureBuilder loop(ts::kLinkRawIp);
  ts::TcpConnection(loop, "127.0.0.1", 40000, "127.0.0.1", 8080).ClientSends("q");
  auto looped = Capture(loop).Conversations();
  ASSERT_EQ(looped.size(), 1u);
  EXPECT_EQ(looped[0].a.String(), "127.0.0.1:8080");
}

TEST(Conversations, TlsIsJudgedByTheFirstPayloadOfThreeBytesOrMore) {
  struct Case {
    const char* name;
    std::vector<std::string> server_payloads;  // in order; the client only sends its SYN
    bool tls;
  } cases[] = {
      {"handshake record first", {"\x16\x03\x01", "plain"}, true},
      {"application data record", {std::string("\x17\x03\x03", 3)}, false},
      {"short payloads passed over", {"\x01", "\x02\x03", std::string("\x16\x03\x03\x00", 4)}, true},
      {"only the first one counts", {"hello", "\x16\x03\x01"}, false},
      {"no payload of three bytes", {"ab", "c"}, false},
      {"0x16 without 0x03", {"\x16\x02\x01"}, false},
  };
  for (const Case& c : cases) {
    ts::CaptureBuilder b(ts::kLinkRawIp);
    ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 443);
    conn.Handshake();
    for (const std::string& p : c.server_payloads) conn.ServerSends(p);
    auto convs = Capture(b).Conversations();
    ASSERT_EQ(convs.size(), 1u);
    EXPECT_EQ(convs[0].tls, c.tls) << c.name;
  }
}

TEST(Conversations, SortOrder) {
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection(b, "10.0.0.2", 1, "1.2.3.4", 443).ServerSends("\x16\x03\x01 big tls payload");
  ts::TcpConnection(b, "10.0.0.2", 2, "1.2.3.9", 80).ServerSends("12345");
  ts::TcpConnection(b, "10.0.0.2", 3, "1.2.3.10", 80).ServerSends("12345");  // ties on bytes: "1.2.3.10" < "1.2.3.9" as text
  ts::TcpConnection(b, "10.0.0.2", 5, "1.2.3.10", 80).ServerSends("12345");  // ties on A too: B decides
  ts::TcpConnection(b, "10.0.0.2", 4, "1.2.3.10", 80).ServerSends("12345");
  ts::TcpConnection(b, "10.0.0.2", 6, "2.0.0.0", 80).ServerSends("1234567");
  auto convs = Capture(b).Conversations();
  std::vector<std::string> order;
  for (const auto& c : convs) order.push_back(c.a.String() + " " + c.b.String());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "2.0.0.0:80 10.0.0.2:6",
                       "1.2.3.10:80 10.0.0.2:3",
                       "1.2.3.10:80 10.0.0.2:4",
                       "1.2.3.10:80 10.0.0.2:5",
                       "1.2.3.9:80 10.0.0.2:2",
                       "1.2.3.4:443 10.0.0.2:1",
                   }));
}

TEST(Client, InferenceAndExplicitAddress) {
  struct Case {
    const char* name;
    const char* client;  // the side that sends first
    const char* server;
    bool handshake;
    const char* explicit_client;  // "" to infer
    std::string want;             // address, or the error text
  } cases[] = {
      {"syn decides", "1.2.3.4", "10.0.0.2", true, "", "1.2.3.4"},
      {"private side without syn", "1.2.3.4", "192.168.1.5", false, "", "192.168.1.5"},
      {"ipv6 unique local side", "2001:db8::1", "fd00::5", false, "", "fd00::5"},
      {"link-local side", "169.254.1.1", "8.8.8.8", false, "", "169.254.1.1"},
      {"both private",
       "192.168.1.5",
       "10.0.0.1",
       false,
       "",
       "pcap: could not infer the client side (no captured SYN, and both/neither endpoint is a private address); "
       "pass -client explicitly"},
      {"neither private",
       "1.2.3.4",
       "5.6.7.8",
       false,
       "",
       "pcap: could not infer the client side (no captured SYN, and both/neither endpoint is a private address); "
       "pass -client explicitly"},
      {"explicit A", "10.0.0.2", "1.2.3.4", true, "1.2.3.4", "1.2.3.4"},
      {"explicit B", "1.2.3.4", "5.6.7.8", false, "5.6.7.8", "5.6.7.8"},
      {"explicit stranger",
       "10.0.0.2",
       "1.2.3.4",
       true,
       "9.9.9.9",
       "pcap: -client 9.9.9.9 is not an endpoint of this conversation (1.2.3.4 <-> 10.0.0.2)"},
      {"explicit stranger ipv6",
       "2001:db8::2",
       "2001:db8::1",
       true,
       "2001:db8::9",
       "pcap: -client 2001:db8::9 is not an endpoint of this conversation (2001:db8::1 <-> 2001:db8::2)"},
  };
  for (const Case& c : cases) {
    ts::CaptureBuilder b(ts::kLinkRawIp);
    ts::TcpConnection conn(b, c.client, 50000, c.server, 12051);
    if (c.handshake) conn.Handshake();
    conn.ClientSends("hi").ServerSends("yo");
    auto convs = Capture(b).Conversations();
    ASSERT_EQ(convs.size(), 1u);
    const IPAddr explicit_client = *c.explicit_client ? Addr(c.explicit_client) : IPAddr();
    auto got = convs[0].Client(explicit_client);
    EXPECT_EQ(got ? got->String() : got.error().text(), c.want) << c.name;
  }
}

TEST(Client, EndsThatShareAnAddressAreToldApartByPort) {
  // A capture on the loopback interface, or a game routed through a local proxy: both ends
  // have one address, so only the SYN or the game port can say which end is the client,
  // and the streams must split by port.
  struct Case {
    const char* name;
    const char* addr;
    uint16_t client_port, server_port;
    bool handshake;
    std::string want;  // client endpoint, or the error text
  } cases[] = {
      {"syn decides, server on a game port", "127.0.0.1", 40000, 12051, true, "127.0.0.1:40000"},
      {"syn decides, server on a lower port", "127.0.0.1", 50000, 8443, true, "127.0.0.1:50000"},
      {"syn decides, client on the lower port", "127.0.0.1", 1024, 30001, true, "127.0.0.1:1024"},
      {"no syn: the end off the game ports", "127.0.0.1", 40000, 12051, false, "127.0.0.1:40000"},
      {"no syn, client port below the game port", "10.1.2.3", 9000, 10012, false, "10.1.2.3:9000"},
      {"no syn, ipv6 loopback", "::1", 60000, 11813, false, "[::1]:60000"},
      {"no syn, neither end on a game port", "127.0.0.1", 40000, 30001, false,
       "pcap: could not infer the client side of 127.0.0.1:30001 <-> 127.0.0.1:40000 (no captured SYN, and "
       "both/neither end is on a game port)"},
  };
  for (const Case& c : cases) {
    ts::CaptureBuilder b(ts::kLinkRawIp);
    ts::TcpConnection conn(b, c.addr, c.client_port, c.addr, c.server_port);
    if (c.handshake) conn.Handshake();
    conn.ClientSends("login").ServerSends("reply").ClientSends("!");
    const Capture capture(b);  // the packets point into its bytes
    auto convs = capture.Conversations();
    ASSERT_EQ(convs.size(), 1u) << c.name;
    auto client = convs[0].ClientEndpoint();
    EXPECT_EQ(client ? client->String() : client.error().text(), c.want) << c.name;
    if (!client) continue;
    auto s = convs[0].Reassemble(*client);
    EXPECT_EQ(Text(s.client_to_server), "login!") << c.name;
    EXPECT_EQ(Text(s.server_to_client), "reply") << c.name;
    EXPECT_EQ(convs[0].Client()->String(), Addr(c.addr).String()) << c.name;
  }
}

TEST(Reassemble, RetransmissionsOverlapsAndGaps) {
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 1000, 9000);
  conn.Handshake();                      // client data from 1001, server data from 9001
  conn.ClientSendsAt(1001 + 5, "world")  // out of order
      .ClientSendsAt(1001, "hello")
      .ClientSendsAt(1001, "HE")         // retransmission with other content: the last copy wins
      .ClientSendsAt(1001 + 20, "tail")  // 10-byte hole before it
      .ServerSendsAt(9001, "abcdef")
      .ServerSendsAt(9001 + 3, "XYZ!")   // overlapping the end and running past it
      .ServerSendsAt(9001 + 107, "z");   // a gap of 100 bytes
  Capture c(b);
  auto convs = c.Conversations();
  ASSERT_EQ(convs.size(), 1u);
  auto s = convs[0].Reassemble(Ep("10.0.0.2", 50000));
  EXPECT_EQ(Text(s.client_to_server), std::string("HElloworld") + std::string(10, '\0') + "tail");
  EXPECT_EQ(Text(s.server_to_client), "abcXYZ!" + std::string(100, '\0') + "z");

  // Sides swapped: the "client" is whoever the caller names; the other side gets the rest.
  auto swapped = convs[0].Reassemble(Ep("1.2.3.4", 12051));
  EXPECT_EQ(swapped.client_to_server, s.server_to_client);
  EXPECT_EQ(swapped.server_to_client, s.client_to_server);
}

// A frame happened when the stream first held all of its bytes: an earlier segment that
// arrived out of order, or a retransmission, does not make it earlier or later.
TEST(DirectionStream, CompletionTimeIsWhenEveryEarlierByteHadArrived) {
  ts::CaptureBuilder b(ts::kLinkRawIp);  // packet i is captured i ms after the first
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 1000, 9000);
  conn.Handshake();                         // packets 0-2
  conn.ClientSendsAt(1001 + 5, "world")     // 3: out of order
      .ClientSendsAt(1001, "hello")         // 4: completes bytes 0-9
      .ClientSendsAt(1001, "HE")            // 5: a retransmission
      .ClientSendsAt(1001 + 20, "tail")     // 6: after a hole that never fills
      .ServerSendsAt(9001, "abcdef")        // 7
      .ServerSendsAt(9001 + 3, "XYZ!");     // 8: overlaps, adds one byte
  Capture c(b);
  auto convs = c.Conversations();
  ASSERT_EQ(convs.size(), 1u);
  const int64_t first = int64_t(1700000000) * 1000000000;
  auto ms = [first](int64_t t) { return t == kNoPacketTime ? -1 : (t - first) / 1000000; };
  const auto up = convs[0].ClientToServer(Ep("10.0.0.2", 50000)).Completion();
  const auto down = convs[0].ServerToClient(Ep("10.0.0.2", 50000)).Completion();
  const struct {
    const DirectionStream::CompletionTimes* times;
    int64_t end;
    int64_t want_ms;
  } cases[] = {
      {&up, 0, -1}, {&up, 2, 4}, {&up, 7, 4}, {&up, 10, 4}, {&up, 15, 4}, {&up, 24, 6},
      {&down, 6, 7}, {&down, 7, 8},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ms(k.times->At(k.end)), k.want_ms) << (k.times == &up ? "up " : "down ") << k.end;
}

TEST(Reassemble, EmptyDirectionsAndSequenceWrap) {
  ts::CaptureBuilder b(ts::kLinkRawIp);
  // The client's sequence numbers cross 2^32 mid-stream; the server sends nothing.
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 0xFFFFFFFA, 9000);
  conn.Handshake().ClientSends("abcd").ClientSends("efgh").ClientSends("ijkl");
  Capture c(b);
  auto s = c.Conversations()[0].Reassemble(Ep("10.0.0.2", 50000));
  EXPECT_EQ(Text(s.client_to_server), "abcdefghijkl");
  EXPECT_TRUE(s.server_to_client.empty());

  // A segment that arrives before the wrap point but is captured later still lands in front.
  ts::CaptureBuilder late(ts::kLinkRawIp);
  ts::TcpConnection(late, "10.0.0.2", 50000, "1.2.3.4", 12051)
      .ClientSendsAt(2, "cd")
      .ClientSendsAt(0xFFFFFFFE, "ab");
  auto s2 = Capture(late).Conversations()[0].Reassemble(Ep("10.0.0.2", 50000));
  EXPECT_EQ(Text(s2.client_to_server), std::string("ab\0\0cd", 6));
}

TEST(Reassemble, StraySegmentsCannotBlowUpTheBuffer) {
  // Two bytes of "stream" a gigabyte apart in sequence space: the buffer may not span it.
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 5000);
  conn.ClientSendsAt(5000, "stream-").ClientSendsAt(5000 + (1u << 30), "X").ClientSendsAt(5007, "data");
  conn.ClientSendsAt(5000 - (1u << 30), "Y");  // far behind as well
  Capture c(b);
  auto s = c.Conversations()[0].Reassemble(Ep("10.0.0.2", 50000));
  // The window with the most payload wins; the strays are dropped.
  EXPECT_EQ(Text(s.client_to_server), "stream-data");

  // Within the allowance (1 MiB of holes), a genuine gap stays.
  ts::CaptureBuilder gap(ts::kLinkRawIp);
  ts::TcpConnection(gap, "10.0.0.2", 50000, "1.2.3.4", 12051).ClientSendsAt(0, "a").ClientSendsAt(1 << 19, "b");
  auto g = Capture(gap).Conversations()[0].Reassemble(Ep("10.0.0.2", 50000));
  EXPECT_EQ(g.client_to_server.size(), (1u << 19) + 1);
  EXPECT_EQ(g.client_to_server.back(), 'b');
}

TEST(DirectionStream, EveryWindowHoldsWhatTheWholeStreamHoldsThere) {
  // Overlaps, a retransmission with other content, holes, a wrap, and strays outside the kept window.
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 0xFFFFFFF0, 9000);
  conn.ClientSendsAt(0xFFFFFFF0 + 5, "world")
      .ClientSendsAt(0xFFFFFFF0, "hello")
      .ClientSendsAt(0xFFFFFFF0, "HE")
      .ClientSendsAt(0xFFFFFFF0 + 20, "tail-across-the-wrap")
      .ClientSendsAt(0xFFFFFFF0 + (1u << 30), "X")
      .ServerSendsAt(9000, "abcdef")
      .ServerSendsAt(9003, "XYZ!")
      .ServerSendsAt(9107, "z");
  Capture c(b);
  const Conversation conv = c.Conversations()[0];
  const Endpoint client = Ep("10.0.0.2", 50000);
  const Streams whole = conv.Reassemble(client);
  for (const auto& [stream, expected] : {std::pair{conv.ClientToServer(client), whole.client_to_server},
                                         std::pair{conv.ServerToClient(client), whole.server_to_client}}) {
    ASSERT_EQ(stream.size(), int64_t(expected.size()));
    Bytes window;
    for (int64_t from = 0; from <= stream.size() + 1; ++from)
      for (int64_t n : {int64_t(0), int64_t(1), int64_t(3), int64_t(7), stream.size()}) {
        stream.Read(from, n, window);
        const size_t lo = size_t(std::min(from, stream.size()));
        const size_t hi = std::min(expected.size(), lo + size_t(n));
        ASSERT_EQ(window, Bytes(expected.begin() + lo, expected.begin() + hi)) << from << "+" << n;
      }
  }
  EXPECT_EQ(Text(whole.client_to_server), "HElloworld" + std::string(10, '\0') + "tail-across-the-wrap");
}

}  // namespace
}  // namespace ostvald::pcap

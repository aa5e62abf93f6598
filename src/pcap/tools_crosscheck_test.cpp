// Cross-checks against tshark and editcap: files converted by editcap read back
// as the same packets, and a rebuilt stream matches what tshark's "follow" prints, apart from
// the differences this reader chooses on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/files.h"
#include "pcap/conversation.h"
#include "support/packet_describe.h"
#include "support/pcap_writer.h"

namespace ostvald::pcap {
namespace {

namespace ts = testsupport;
using testsupport::Describe;
using base::Bytes;

bool HaveTool(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Runs a shell command and returns its standard output; standard error is dropped
// (tshark warns about running as root there).
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << command;
  return out;
}

class ToolsCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("tshark") || !HaveTool("editcap")) GTEST_SKIP() << "tshark/editcap not installed";
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("pcap_tools_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, base::AsChars(bytes)));
    return path;
  }
  std::vector<std::string> ParseFile(const std::filesystem::path& path) {
    auto data = base::ReadFile(path);
    if (!data) return {"error: " + data.error().text()};
    auto packets = Parse(base::AsBytes(*data));
    if (!packets) return {"error: " + packets.error().text()};
    return Describe(*packets);
  }

  std::filesystem::path dir_;
};

ts::CaptureBuilder Conversation(uint32_t link, bool v6, bool vlan = false, std::vector<uint8_t> extensions = {}) {
  ts::CaptureBuilder b(link);
  b.Vlan(vlan);
  const std::string client = v6 ? "2001:db8::2" : "10.0.0.2", server = v6 ? "2001:db8::1:4" : "1.2.3.4";
  ts::TcpConnection conn(b, client, 50000, server, 12051, 4000000000u, 77);
  conn.Handshake().ClientSends("login").ServerSends(std::string(1400, 'z')).ClientSends("ok");
  b.Add({server, 12051, client, 50000, conn.server_seq(), conn.client_seq(), ts::kAck | ts::kPsh,
         ts::ToBytes("with extension headers"), std::move(extensions)});
  return b;
}

TEST_F(ToolsCrossCheck, EditcapConversionsReadAsTheSamePackets) {
  struct Case {
    const char* name;
    ts::CaptureBuilder capture;
    bool start_as_pcapng;
    base::ByteOrder order;
    bool nanos;
  } cases[] = {
      {"ethernet vlan", Conversation(ts::kLinkEthernet, false, true), false, base::ByteOrder::kLittle, false},
      {"ipv6 extensions", Conversation(ts::kLinkEthernet, true, false, {ts::kHopByHop, ts::kDestinationOptions}),
       false, base::ByteOrder::kBig, true},
      {"linux cooked v2", Conversation(ts::kLinkLinuxCooked2, false), false, base::ByteOrder::kLittle, true},
      {"linux cooked", Conversation(ts::kLinkLinuxCooked, true), true, base::ByteOrder::kBig, false},
      {"raw ip", Conversation(ts::kLinkRawIp, false), true, base::ByteOrder::kLittle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = c.start_as_pcapng ? Write("in.pcapng", c.capture.Pcapng(c.order))
                                            : Write("in.pcap", c.capture.Classic({c.order, c.nanos}));
    const auto there = dir_ / "there", back = dir_ / "back";
    const char* there_format = c.start_as_pcapng ? "pcap" : "pcapng";
    const char* back_format = c.start_as_pcapng ? "pcapng" : "pcap";
    RunCommand(fmt::format("editcap -F {} '{}' '{}'", there_format, original.string(), there.string()));
    RunCommand(fmt::format("editcap -F {} '{}' '{}'", back_format, there.string(), back.string()));
    const auto want = ParseFile(original);
    ASSERT_EQ(want.size(), 6u);  // everything but the handshake's pure ACK
    EXPECT_EQ(ParseFile(there), want);
    EXPECT_EQ(ParseFile(back), want);
  }
}

// tshark prints each direction's chunks as hex lines, the second node's indented by a tab.
struct FollowedStreams {
  std::string node0, node1;
};

FollowedStreams ParseFollowRaw(const std::string& text) {
  FollowedStreams out;
  std::istringstream in(text);
  std::string line;
  bool in_body = false;
  while (std::getline(in, line)) {
    if (line.rfind("Node 1:", 0) == 0) {
      in_body = true;
      continue;
    }
    if (!in_body || line.rfind("====", 0) == 0) continue;
    std::string& dest = !line.empty() && line[0] == '\t' ? out.node1 : out.node0;
    const std::string hex = line[0] == '\t' ? line.substr(1) : line;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) dest.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Where our stream differs from the tool's, on purpose.
struct Difference {
  size_t offset;     // in our stream
  std::string ours;  // what we hold there
  std::string tool;  // what tshark prints instead
};

std::string ApplyDifferences(std::string ours, std::vector<Difference> diffs) {
  // Back to front, so earlier offsets stay put.
  for (auto it = diffs.rbegin(); it != diffs.rend(); ++it) {
    EXPECT_EQ(ours.substr(it->offset, it->ours.size()), it->ours);
    ours.replace(it->offset, it->ours.size(), it->tool);
  }
  return ours;
}

TEST_F(ToolsCrossCheck, ReassemblyMatchesTsharkFollowExceptOnPurpose) {
  ts::CaptureBuilder b(ts::kLinkEthernet);
  ts::TcpConnection c(b, "10.0.0.2", 50000, "1.2.3.4", 12051, 1000, 9000);
  c.Handshake();
  c.ClientSends("hello ");
  c.ServerSends("welcome ");
  c.ClientSendsAt(1001, "HELLO ");  // retransmission with other content
  c.ClientSends("world ");
  c.ServerSendsAt(9005, "OME back ");  // overlaps "ome " and runs on
  c.ServerSkips(5);
  c.ClientSkips(10);  // a lost segment: 10 bytes never captured
  c.ClientSends("after-gap ");
  c.ServerSends("more ");
  c.ServerSkips(3);
  c.ServerSends("late ");
  c.ClientSends("bye");
  c.ServerSends("end");
  const auto path = Write("follow.pcap", b.Classic());

  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  auto packets = Parse(base::AsBytes(*data));
  ASSERT_TRUE(packets);
  auto convs = Conversations(*packets);
  ASSERT_EQ(convs.size(), 1u);
  auto client = convs[0].ClientEndpoint();
  ASSERT_TRUE(client);
  auto ours = convs[0].Reassemble(*client);
  const std::string c2s(ours.client_to_server.begin(), ours.client_to_server.end());
  const std::string s2c(ours.server_to_client.begin(), ours.server_to_client.end());

  const FollowedStreams tool = ParseFollowRaw(RunCommand(fmt::format("tshark -r '{}' -q -z follow,tcp,raw,0", path.string())));
  ASSERT_FALSE(tool.node0.empty());
  // The differences: (1) a retransmission or overlap with other content keeps its last
  // copy here, the first one in tshark; (2) bytes never captured are zeros here, where
  // tshark prints a "[N bytes missing in capture file]" marker with a NUL.
  EXPECT_EQ(ApplyDifferences(c2s, {{0, "HELLO", "hello"},
                                   {12, std::string(10, '\0'), std::string("[10 bytes missing in capture file]\0", 35)}}),
            tool.node0);
  EXPECT_EQ(ApplyDifferences(s2c, {{4, "OME", "ome"},
                                   {18, std::string(3, '\0'), std::string("[3 bytes missing in capture file]\0", 34)}}),
            tool.node1);
}

}  // namespace
}  // namespace ostvald::pcap

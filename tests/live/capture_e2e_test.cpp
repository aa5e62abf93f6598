// Live captures on real interfaces, read back by our capture-file reader and by tshark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "live_env.h"
#include "pcap/packet.h"
#include "platform/npcap.h"

namespace ostvald::live_test {
namespace {

using namespace std::chrono_literals;
namespace npcap = platform::npcap;

// One capture running in the background until Stop().
class RunningCapture {
 public:
  // Starts the capture thread in the body, once all members are initialised, because the thread
  // writes result_ through this. Device, filter and path are copied into the thread, but updates
  // is only a pointer and must outlive the capture.
  RunningCapture(std::string device, std::string filter, std::filesystem::path out,
                 npcap::FilterUpdates* updates = nullptr)
      : ctx_(base::Context::WithCancel(base::Context::Background())) {
    auto ready = std::make_shared<std::promise<void>>();
    ready_ = ready->get_future();
    thread_ = std::thread([this, device, filter, out, updates, ready] {
      result_ = npcap::CaptureWithReady(ctx_, device, filter, out, updates, [ready] { ready->set_value(); });
    });
  }
  // Covers tests that return early from a failed ASSERT: destroying a thread that is still
  // joinable would terminate the program.
  ~RunningCapture() { (void)Stop(); }

  // Success is judged by Stop(), not here: a future also becomes ready when its promise is
  // destroyed without a value.
  bool WaitReady() { return ready_.wait_for(10s) == std::future_status::ready; }
  // Cancels, then joins, and only then reads result_, which the thread writes without a lock. A
  // second call finds nothing to join and returns the same result, so the destructor may follow an
  // explicit Stop().
  base::Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::Context ctx_;
  std::future<void> ready_;
  std::thread thread_;
  base::Status result_;
};

// Two lower-case digits per byte without separators, so "Hi" gives 4869.
std::string Hex(base::ByteView b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// One line per TCP segment with payload or SYN, as our reader keeps them.
std::vector<std::string> OurPackets(const std::filesystem::path& file) {
  auto data = base::ReadFile(file);
  if (!data) {
    ADD_FAILURE() << data.error().text();
    return {};
  }
  auto packets = pcap::Parse(base::AsBytes(*data));
  if (!packets) {
    ADD_FAILURE() << packets.error().text();
    return {};
  }
  std::vector<std::string> out;
  for (const pcap::Packet& p : *packets) {
    // A SYN without payload leaves the line ending in a space after the destination; TsharkPackets
    // builds the same shape so that the lists compare equal.
    out.push_back(fmt::format("{} {} {}", p.Src().String(), p.Dst().String(), Hex(p.payload)));
  }
  return out;
}

std::vector<std::string> TsharkPackets(const std::filesystem::path& file) {
  // The display filter keeps SYN segments and those with payload, to match OurPackets; -n keeps
  // addresses and ports numeric for the parsing below. The path stands in single quotes and must
  // not contain one.
  std::string cmd = "tshark -n -r '" + file.string() +
                    "' -Y 'tcp.len > 0 or tcp.flags.syn == 1' -T fields -E separator=' ' "
                    "-e ip.src -e tcp.srcport -e ip.dst -e tcp.dstport -e tcp.payload 2>/dev/null";
  std::vector<std::string> out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 70000> line;
  while (fgets(line.data(), line.size(), pipe)) {
    std::string s(line.data());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    unsigned a, b, c, d, e, f, g, h, sport, dport;
    // A SYN line has no payload field, so sscanf stops after the port and this empty string
    // remains. 65536 bytes take 131072 hex digits, the width in the format, plus one for the
    // terminator.
    char payload[65536 * 2 + 1] = "";
    std::sscanf(s.c_str(), "%u.%u.%u.%u %u %u.%u.%u.%u %u %131072s", &a, &b, &c, &d, &sport, &e, &f, &g, &h, &dport,
                payload);
    std::string hex = payload;
    // Turns a payload written as 68:65 into 6865, the form Hex gives.
    std::erase(hex, ':');
    out.push_back(fmt::format("{}.{}.{}.{}:{} {}.{}.{}.{}:{} {}", a, b, c, d, sport, e, f, g, h, dport, hex));
  }
  pclose(pipe);
  return out;
}

std::string FileBytes(const std::filesystem::path& p) {
  auto data = base::ReadFile(p);
  return data ? *data : std::string();
}

// The bytes D4 C3 B2 A1 give 0xA1B2C3D4. Going through uint8_t avoids sign extension, and the top
// byte is widened before its shift so that it cannot reach a sign bit. The caller must make sure
// that at + 3 is inside the string.
uint32_t LE32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST(LiveCapture, GamePortTrafficOnLoopbackReadsTheSameInOurReaderAndTshark) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  const auto file = dir.path() / "live.pcap";
  Listener game_server("127.0.0.1", 12051);
  Listener other_server("127.0.0.1", 0);
  RunningCapture capture("lo", "tcp port 12051", file);
  // Ready comes before the first connection, so that its SYN segments are in the file too.
  ASSERT_TRUE(capture.WaitReady());

  int client = Connect("127.0.0.1", 12051);
  ASSERT_GE(client, 0);
  int server = game_server.Accept();
  SendAll(client, "hello from the client");
  SendAll(server, "welcome from the server");
  int other = Connect("127.0.0.1", other_server.port());
  SendAll(other, "not a game port");
  std::this_thread::sleep_for(300ms);
  close(other);
  close(client);
  close(server);
  ASSERT_TRUE(capture.Stop().has_value());

  std::string bytes = FileBytes(file);
  ASSERT_GE(bytes.size(), 24u);
  // The capture-file header takes 24 bytes, with the magic number at 0, the snapshot length at 16
  // and the link type at 20.
  EXPECT_EQ(LE32(bytes, 0), 0xA1B2C3D4u);
  EXPECT_EQ(LE32(bytes, 16), 65535u);
  EXPECT_EQ(LE32(bytes, 20), 1u);  // Ethernet framing on loopback

  std::vector<std::string> ours = OurPackets(file);
  EXPECT_EQ(ours, TsharkPackets(file));
  EXPECT_THAT(ours, ::testing::Contains(::testing::HasSubstr(Hex(base::AsBytes("hello from the client")))));
  EXPECT_THAT(ours, ::testing::Contains(::testing::HasSubstr(Hex(base::AsBytes("welcome from the server")))));
  EXPECT_THAT(ours, ::testing::Not(::testing::Contains(::testing::HasSubstr(Hex(base::AsBytes("not a game port"))))));
}

TEST(LiveCapture, AFilterUpdateTakesEffectAfterAQuietSpell) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  const auto file = dir.path() / "swap.pcap";
  Listener server("127.0.0.1", 0);
  // Declared before the capture, so it is destroyed only after the thread that uses it has been
  // joined.
  npcap::FilterUpdates updates;
  RunningCapture capture("lo", "tcp port 10012", file, &updates);
  ASSERT_TRUE(capture.WaitReady());

  int client = Connect("127.0.0.1", server.port());
  ASSERT_GE(client, 0);
  int peer = server.Accept();
  SendAll(client, "before the swap");
  // Gives the old filter time to turn this packet away before the new one, which would match its
  // port, is put.
  std::this_thread::sleep_for(200ms);
  updates.Put(fmt::format("tcp port 10012 or tcp port {}", server.port()));
  std::this_thread::sleep_for(1500ms);  // more than one quiet read time-out
  SendAll(client, "after the swap");
  std::this_thread::sleep_for(300ms);
  close(client);
  close(peer);
  ASSERT_TRUE(capture.Stop().has_value());

  std::vector<std::string> ours = OurPackets(file);
  EXPECT_THAT(ours, ::testing::Contains(::testing::HasSubstr(Hex(base::AsBytes("after the swap")))));
  EXPECT_THAT(ours, ::testing::Not(::testing::Contains(::testing::HasSubstr(Hex(base::AsBytes("before the swap"))))));
}

TEST(LiveCapture, CancellingBeforeAnyPacketLeavesTheBareHeader) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  const auto file = dir.path() / "empty.pcap";
  RunningCapture capture("lo", "tcp port 10012", file);
  ASSERT_TRUE(capture.WaitReady());
  std::this_thread::sleep_for(700ms);
  auto started = std::chrono::steady_clock::now();
  // Stop() joins the thread, so the time measured is how long the capture took to notice the
  // cancel and finish.
  ASSERT_TRUE(capture.Stop().has_value());
  // Noticed within one read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(FileBytes(file).size(), 24u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LiveCapture, FailuresCarryTheLibraryText) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  // One deadline covers all three calls: a capture that started against expectation would be
  // cancelled instead of hanging the test.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 2s);
  auto no_device = npcap::Capture(ctx, "ostvald-none0", "tcp port 10012", dir.path() / "a.pcap");
  ASSERT_FALSE(no_device.has_value());
  EXPECT_TRUE(no_device.error().text().starts_with("pcap_open_live(ostvald-none0): ")) << no_device.error().text();

  auto bad_filter = npcap::Capture(ctx, "lo", "tcp port nonsense", dir.path() / "b.pcap");
  ASSERT_FALSE(bad_filter.has_value());
  EXPECT_TRUE(bad_filter.error().text().starts_with("pcap_compile: ")) << bad_filter.error().text();

  // The explicit length of 8 keeps the zero byte and the text after it; cut off at the zero, this
  // would be the valid filter "tcp".
  auto zero = npcap::Capture(ctx, "lo", std::string("tcp\0port", 8), dir.path() / "c.pcap");
  ASSERT_FALSE(zero.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.pcap"));
}

// A tun device reports raw IP frames (link type 12 on Linux), which the file calls 101.
TEST(LiveCapture, RawIpAdapterIsWrittenAsLinkType101) {
  OSTVALD_REQUIRE_ROOT();
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) GTEST_SKIP() << "no /dev/net/tun";
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "otun%d", static_cast<int>(getpid() % 100000));
  ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << strerror(errno);
  // Read back after the ioctl, since the kernel writes the name it assigned into ifr.
  std::string name = ifr.ifr_name;
  ASSERT_EQ(Shell("ip link set dev " + name + " up"), 0);

  ASSERT_EQ(Shell("ip addr add 10.9.8.6/24 dev " + name), 0);

  TempDir dir;
  const auto file = dir.path() / "tun.pcap";
  {
    RunningCapture capture(name, "tcp port 12051", file);
    ASSERT_TRUE(capture.WaitReady());
    // Nobody answers on the tun device: the SYN goes out and is captured there.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(12051);
    inet_pton(AF_INET, "10.9.8.7", &to.sin_addr);
    // The socket is non-blocking, so this returns at once with the handshake still pending, and
    // its result is not needed.
    connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(300ms);
    close(client);
    ASSERT_TRUE(capture.Stop().has_value());
  }
  close(tun);  // removes the device

  std::string bytes = FileBytes(file);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(LE32(bytes, 20), 101u);
  std::vector<std::string> ours = OurPackets(file);
  ASSERT_FALSE(ours.empty()) << Hex(base::AsBytes(bytes));
  EXPECT_THAT(ours[0], ::testing::MatchesRegex("10\\.9\\.8\\.6:[0-9]+ 10\\.9\\.8\\.7:12051 "));
  EXPECT_EQ(ours, TsharkPackets(file));
}

}  // namespace
}  // namespace ostvald::live_test

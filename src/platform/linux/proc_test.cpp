#include "platform/linux/proc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace ostvald::platform::procfs {
namespace {

constexpr std::string_view kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 291 1 0 100 0 0 10 0\n"
    "   1: 0100E70A:A2B4 0200E70A:7531 01 00000000:00000000 02:000A7B0C 00000000     0        0 4242 2 0 20 4 30 10 -1\n"
    "   2: garbage\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:2EEB 00000000000000000000000001000000:C350 01 00000000:00000000 "
    "00:00000000 00000000     0        0 77 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:2EEB 0000000000000000FFFF00000100007F:C351 01 00000000:00000000 "
    "00:00000000 00000000     0        0 78 1 0 20 4 30 10 -1\n";

TEST(ParseTcpTable, ReadsAddressesPortsStatesAndInodes) {
  std::vector<TcpSocket> v4 = ParseTcpTable(kTcp4, false);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].local_host, "0.0.0.0");
  EXPECT_EQ(v4[0].local_port, 2024);
  EXPECT_EQ(v4[0].state, 0x0A);
  EXPECT_EQ(v4[1].local_host, "10.231.0.1");
  EXPECT_EQ(v4[1].remote_host, "10.231.0.2");
  EXPECT_EQ(v4[1].remote_port, 30001);
  EXPECT_EQ(v4[1].state, 1);
  EXPECT_EQ(v4[1].inode, 4242u);

  std::vector<TcpSocket> v6 = ParseTcpTable(kTcp6, true);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].remote_host, "::1");
  EXPECT_EQ(v6[0].remote_port, 50000);
  EXPECT_EQ(v6[1].remote_host, "::ffff:127.0.0.1");
  EXPECT_EQ(v6[1].inode, 78u);
}

TEST(IsLoopbackHost, LoopbackFormsOnly) {
  for (std::string_view h : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (std::string_view h : {"10.0.0.1", "::", "0.0.0.0", "fe80::1"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(RouteInterfaceV4, MostSpecificUpRouteWins) {
  constexpr std::string_view kRoutes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "tun9\t00000001\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"       // 1.0.0.0/8
      "dead\t00010101\t00000000\t0201\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"       // 1.1.1.0/24 but a reject route
      "down\t00010101\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";      // 1.1.1.0/24 but not up
  // 1.0.0.0/8 is the most specific usable route to 1.1.1.1; elsewhere the default route
  // with the lower metric wins.
  EXPECT_EQ(RouteInterfaceV4(kRoutes, 0x01010101), "tun9");
  EXPECT_EQ(RouteInterfaceV4(kRoutes, 0x08080808), "wg0");
  EXPECT_EQ(RouteInterfaceV4("Iface\tDestination\n", 0x01010101), std::nullopt);
}

TEST(DefaultRouteInterfaceV6, SkipsTheLoopbackRejectRoute) {
  constexpr std::string_view kRoutes =
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  EXPECT_EQ(DefaultRouteInterfaceV6(kRoutes), "eth0");
  EXPECT_EQ(DefaultRouteInterfaceV6(kRoutes.substr(0, kRoutes.find("fd0") + 1)), std::nullopt);
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostvald-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void AddProcess(int pid, std::string_view comm, std::string_view cmdline) {
    std::filesystem::path dir = root_ / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "comm") << comm << "\n";
    std::ofstream(dir / "cmdline") << cmdline;
  }
  std::filesystem::path root_;
};

TEST_F(FakeProc, TheProcessTableIsFinalWhenItCanBeRead) {
  AddProcess(10, "bash", std::string("bash\0-l\0", 8));
  EXPECT_EQ(GameRunningFrom(root_, {"false"}), false);
  // Wine puts a Windows path in argv[0]; the comparison ignores case.
  AddProcess(11, "wine64-preload", std::string("C:\\Games\\OSTVALD.EXE\0", 21));
  EXPECT_EQ(GameRunningFrom(root_, {"false"}), true);
  auto procs = ListProcesses(root_);
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(procs->size(), 2u);
}

TEST_F(FakeProc, FallsBackToTheProcessListingCommand) {
  std::filesystem::path missing = root_ / "absent";
  EXPECT_EQ(GameRunningFrom(missing, {"sh", "-c", "echo init; echo ostvald.exe"}), true);
  EXPECT_EQ(GameRunningFrom(missing, {"sh", "-c", "echo init; echo Ostvald.exe.bak"}), false);

  auto failed = GameRunningFrom(missing, {"sh", "-c", "echo '  ps: no proc  '; exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "could not confirm whether Ostvald is closed: exit status 3: ps: no proc");

  auto not_found = GameRunningFrom(missing, {"ostvald-no-such-program"});
  ASSERT_FALSE(not_found.has_value());
  EXPECT_TRUE(not_found.error().text().starts_with("could not confirm whether Ostvald is closed: run ostvald-no-such-program"))
      << not_found.error().text();
}

}  // namespace
}  // namespace ostvald::platform::procfs

// `status` and `selftest` as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live_env.h"

namespace ostvald::live_test {
namespace {

using ::testing::HasSubstr;

// Must equal the filter text the program prints, port order included, because the selftest output
// is compared in full.
constexpr const char* kFilter = "tcp port 10012 or tcp port 11813 or tcp port 12051";

// Runs without the root check: the library named here is missing, so the program fails before it
// could open a device.
TEST(Status, MissingCaptureLibraryPrintsTheFullReportThenFails) {
  ProgramRun run = RunProgram({"status"}, {{"OSTVALD_PCAP_LIBRARY", "libpcap-missing-for-tests.so.0"}});
  EXPECT_EQ(run.exit_code, 1);
  // The whole output is compared, so key order, indentation and the final newline count, and the
  // report must be complete although the exit code is 1.
  EXPECT_EQ(run.out,
            "{\n"
            "  \"adapter\": \"\",\n"
            "  \"adapterReady\": false,\n"
            "  \"captureFilter\": \"tcp port 10012 or tcp port 11813 or tcp port 12051\",\n"
            "  \"captureMode\": \"passive receive-only\",\n"
            "  \"game\": \"not detected\",\n"
            "  \"npcap\": \"unavailable\",\n"
            "  \"packetSendAPI\": \"absent\",\n"
            "  \"rawUpload\": \"forbidden\",\n"
            "  \"websiteUpload\": \"disabled\"\n"
            "}\n");
  EXPECT_EQ(run.err, "ostvald-observer: Npcap is not ready\n");

  ProgramRun selftest = RunProgram({"selftest"}, {{"OSTVALD_PCAP_LIBRARY", "libpcap-missing-for-tests.so.0"},
                                                  {"QUORVAN_CAPTURE_DEVICE", "lo"}});
  EXPECT_EQ(selftest.exit_code, 1);
  EXPECT_THAT(selftest.err, HasSubstr("ostvald-observer: Npcap library unavailable: libpcap-missing-for-tests.so.0"));
}

TEST(Status, ReadyOnLoopback) {
  OSTVALD_REQUIRE_ROOT();
  ProgramRun run = RunProgram({"status"}, {{"QUORVAN_CAPTURE_DEVICE", "lo"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One string spans both lines, so they must be adjacent and in this order.
  EXPECT_THAT(run.out, HasSubstr("  \"adapter\": \"lo\",\n  \"adapterReady\": true,\n"));
  EXPECT_THAT(run.out, HasSubstr("  \"npcap\": \"ready\",\n"));

  // An unknown device still gets the report on standard output; the reason goes to standard error,
  // with exit code 1.
  ProgramRun unknown = RunProgram({"status"}, {{"QUORVAN_CAPTURE_DEVICE", "ostvald-none0"}});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("\"adapterReady\": false"));
  EXPECT_EQ(unknown.err,
            "ostvald-observer: Npcap could not find the capture device ostvald-none0 named by QUORVAN_CAPTURE_DEVICE\n");
}

TEST(Selftest, PassesOnLoopbackAndRemovesItsCapture) {
  OSTVALD_REQUIRE_ROOT();
  TempDir tmp;
  // TMPDIR points at a fresh directory of this test, so whatever the program leaves behind shows
  // up in the emptiness check at the end.
  ProgramRun run = RunProgram({"selftest"}, {{"QUORVAN_CAPTURE_DEVICE", "lo"}, {"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string("PASS — Npcap opened the default adapter in receive-only mode\n") +
                         "PASS — filter compiled and installed: " + kFilter + "\n" +
                         "PASS — temporary raw capture deleted\n" + "PASS — no packet send/inject API is present\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Selftest, RemovesItsDirectoryWhenTheCaptureFails) {
  OSTVALD_REQUIRE_ROOT();
  // A device in the list that cannot be opened: an interface that is down (one end of a
  // veth pair, removed with its peer).
  std::string name = "odown" + std::to_string(getpid() % 100000);
  // Interface names hold at most 15 characters: "odown", up to five digits and the "p" of the peer
  // make 11. Neither end is brought up, so the device exists but cannot be opened.
  if (Shell("ip link add " + name + " type veth peer name " + name + "p") != 0) {
    GTEST_SKIP() << "cannot create a veth pair";
  }
  TempDir tmp;
  ProgramRun run = RunProgram({"selftest"}, {{"QUORVAN_CAPTURE_DEVICE", name}, {"TMPDIR", tmp.path().string()}});
  // Removed before the checks, which need only the collected output.
  Shell("ip link del " + name);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("ostvald-observer: pcap_open_live(" + name + "): "));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ostvald::live_test

/*
 * Feeds fixed samples of command output to the tasklist and netstat readers and compares the facts
 * they extract, so no command has to run. The samples mix lines that must count with near misses
 * that must not.
 */
#include "platform/listings.h"

#include <gtest/gtest.h>

namespace ostvald::platform::listings {
namespace {

// Begins with an empty line and has a comma inside the quoted memory size "812,344 K"; neither may
// disturb the reading of the process id, which is the second field.
constexpr std::string_view kTasklistGame =
    "\r\n\"Ostvald.exe\",\"4242\",\"Console\",\"1\",\"812,344 K\"\r\n"
    "\"Ostvald.exe\",\"4250\",\"Console\",\"1\",\"1,024 K\"\r\n";
constexpr std::string_view kTasklistNone = "INFO: No tasks are running which match the specified criteria.\r\n";

// Each case checks success and the listing separately, because a run can succeed without showing
// the game. Status 5 fails with an error text but passes when the output says there are no tasks.
TEST(Tasklist, RunsAndAnswers) {
  struct Case {
    const char* name;
    int exit_status;
    std::string_view output;
    bool succeeded;
    bool shows_game;
  } cases[] = {
      {"the game listed", 0, kTasklistGame, true, true},
      {"no match, status 1", 1, kTasklistNone, true, false},
      {"no match, status 0", 0, kTasklistNone, true, false},
      {"empty output", 0, "", true, false},
      {"status 128", 128, "", true, false},
      {"a failure", 5, "ERROR: Access denied", false, false},
      {"a failure that says no tasks", 5, "Info: no tasks", true, false},
      // The image name is matched as tasklist prints it, quoted and in its own case.
      {"another image", 0, "\"Ostvald.exe.bak\",\"12\",\"Console\",\"1\",\"1 K\"", true, false},
      {"lower case", 0, "\"ostvald.exe\",\"12\",\"Console\",\"1\",\"1 K\"", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TasklistRunSucceeded(c.exit_status, c.output), c.succeeded) << c.name;
    EXPECT_EQ(TasklistShowsGame(c.output), c.shows_game) << c.name;
  }
  EXPECT_EQ(TasklistGamePids(kTasklistGame), (std::set<uint32_t>{4242, 4250}));
  EXPECT_TRUE(TasklistGamePids(kTasklistNone).empty());
}

TEST(Netstat, RemotePortsOfTheGamesEstablishedConnections) {
  // Only three ports survive. 30001 is used by both processes and must appear once; 443 belongs to
  // process 999; 40000 and 40001 are loopback; 30002 is in TIME_WAIT. The titles, the listening
  // socket and the UDP line drop out too.
  constexpr std::string_view kNetstat =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    10.0.0.5:50112         203.0.113.7:30001      ESTABLISHED     4242\r\n"
      "  TCP    10.0.0.5:50113         203.0.113.7:12051      ESTABLISHED     4250\r\n"
      "  TCP    10.0.0.5:50114         203.0.113.7:30001      ESTABLISHED     4250\r\n"
      "  TCP    10.0.0.5:50115         198.51.100.9:443       ESTABLISHED     999\r\n"
      "  TCP    127.0.0.1:50116        127.0.0.1:40000        ESTABLISHED     4242\r\n"
      "  TCP    [::1]:50117            [::1]:40001            ESTABLISHED     4242\r\n"
      "  TCP    [2001:db8::5]:50118    [2001:db8::9]:11813    ESTABLISHED     4242\r\n"
      "  TCP    10.0.0.5:50119         203.0.113.7:30002      TIME_WAIT       4242\r\n"
      "  UDP    0.0.0.0:5353           *:*                                    4242\r\n";
  EXPECT_EQ(NetstatRemotePorts(kNetstat, {4242, 4250}), (std::vector<uint16_t>{11813, 12051, 30001}));
  // Without process ids no connection can belong to the game, so the answer is empty rather than
  // every port.
  EXPECT_TRUE(NetstatRemotePorts(kNetstat, {}).empty());
}

TEST(IsLoopbackEndpoint, TheThreeLoopbackForms) {
  for (std::string_view e : {"127.0.0.1:80", "[::1]:80", "[0:0:0:0:0:0:0:1]:80", "::1:80"}) EXPECT_TRUE(IsLoopbackEndpoint(e)) << e;
  for (std::string_view e : {"10.0.0.1:80", "[::]:80", "0.0.0.0:0", "[2001:db8::1]:80", "[::1"}) EXPECT_FALSE(IsLoopbackEndpoint(e)) << e;
}

}  // namespace
}  // namespace ostvald::platform::listings

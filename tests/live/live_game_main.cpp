// ostvald-live-game: the stand-in game of the live capture tests (live/standin_game.h) as a
// program, for tests not written in C++ (the browser test of START and STOP). It makes the
// network namespace with its veth pair and starts the game server inside, prints
//   device NAME      the capture device on this side (for QUORVAN_CAPTURE_DEVICE)
//   ready
// and then follows the commands it reads line by line from its standard input:
//   start            the game client (bash under the image name Ostvald.exe) starts and logs
//                    in; the server answers with the observer's own march
//   march N          the server pushes N more new marches of the own alliance
//   quit             the game client quits (the game is closed)
// answering each with one line: "started", "sent TOTAL", "quit", or "error: WHY". At the end
// of its input, or on SIGTERM or SIGINT, it quits the client, removes the namespace and exits.
//
//   ostvald-live-game -dir DIR [-uid UID] [-name NAME] [-zone ZONE] [-alliance ID] [-tag TAG]
//
// Needs root and the ip tool; exits 77 without them (a skipped test for ctest).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "live/live_env.h"
#include "live/standin_game.h"
#include "live/veth_namespace.h"
#include "support/live_test_util.h"
#include "support/proto_writer.h"

namespace {

using namespace ostvald;
using namespace std::chrono_literals;
using live_test::Eventually;

struct Options {
  std::string dir;
  std::string uid = "7001";
  std::string zone = "S1234";
  std::string alliance = "al-7";
  std::string tag = "OSV";
  std::string name = "Officer";
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "ostvald-live-game: %s\n", why.c_str());
  std::fprintf(stderr, "usage: ostvald-live-game -dir DIR [-uid UID] [-name NAME] [-zone ZONE] [-alliance ID] [-tag TAG]\n");
  std::exit(2);
}

// A new march of the own alliance with its army, as the game pushes it. March 0 is the
// observer's own, which the game shows first after the login (the decoder learns the own
// alliance from it); marches 1, 2, ... are of members 8001, 8002 and 8003 in turn, each
// with squads 1 to 4 in turn.
base::Bytes March(const Options& o, int n) {
  const std::string owner = n == 0 ? o.uid : std::to_string(8001 + (n - 1) % 3);
  const std::string name = n == 0 ? o.name : "Member " + owner;
  testsupport::Squad army;
  army.squad_slot = n == 0 ? 1 : (n - 1) / 3 % 4 + 1;
  army.max_hp = 20000;
  army.cur_hp = 19000;
  army.march_uuid = "live-" + std::to_string(n);
  army.owner_uid = owner;
  army.preset = army.squad_slot;
  army.drone_type = 1;
  army.drone_level = 120;
  const int64_t heroes[] = {40010, 30002, 40013, 50017, 30004};
  for (int64_t pos = 1; pos <= 5; ++pos) army.heroes.push_back({heroes[pos - 1], 60 + pos, 4, pos, 11, 0, {{pos * 10, 3}}});
  testsupport::ObjectBuilder march;
  march.Put("uuid", army.march_uuid).Put("ownerUid", owner).Put("ownerName", name);
  march.Put("allianceId", o.alliance).Put("allianceAbbr", o.tag).Put("allianceName", "Alliance");
  march.PutInt("target", 1).PutLong("power", 2000000 + 50000 * n).PutInt("playerServerId", 234);
  march.PutByteArray("armyInfo", testsupport::EncodeArmy(army));
  return capture::testutil::CommandFrame("push.world.march.new", testsupport::ObjectBuilder().PutObject("march", march));
}

void Stop(int) {}  // only interrupts the read of the next command

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "-dir") o.dir = value;
    else if (flag == "-uid") o.uid = value;
    else if (flag == "-zone") o.zone = value;
    else if (flag == "-alliance") o.alliance = value;
    else if (flag == "-tag") o.tag = value;
    else if (flag == "-name") o.name = value;
    else Usage("unknown flag " + flag);
  }
  if (o.dir.empty()) Usage("-dir is required");
  if (!live_test::IsRoot() || live_test::Shell("command -v ip >/dev/null") != 0) {
    std::cout << "skip: needs root and the ip tool" << std::endl;
    return 77;
  }
  // A signal ends the read of the next command (no restart), so that the namespace goes.
  struct sigaction action = {};
  action.sa_handler = Stop;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);

  live_test::VethNamespace ns("ostvald-game");
  if (!ns.ok()) {
    std::cout << "error: could not set up the network namespace" << std::endl;
    return 1;
  }
  live_test::StandInGame game(ns, o.dir, capture::testutil::LoginFrame(o.uid, o.zone), {March(o, 0)});
  std::cout << "device " << ns.Device() << "\nready" << std::endl;

  int marches = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "start") {
      if (!game.StartClient()) std::cout << "error: the game client did not start" << std::endl;
      else if (!Eventually([&] { return game.Sent() >= 1; }, 10s)) std::cout << "error: no login" << std::endl;
      else std::cout << "started" << std::endl;
    } else if (command == "march") {
      int count = 0;
      words >> count;
      for (int k = 0; k < count; ++k) game.Send(March(o, ++marches));
      if (!Eventually([&] { return game.Sent() >= 1 + marches; }, 10s)) std::cout << "error: not sent" << std::endl;
      else std::cout << "sent " << marches << std::endl;
    } else if (command == "quit") {
      game.Quit();
      std::cout << "quit" << std::endl;
    } else if (!command.empty()) {
      std::cout << "error: unknown command " << command << std::endl;
    }
  }
  return 0;
}

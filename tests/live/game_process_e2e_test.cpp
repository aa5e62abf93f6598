// The game checks against a real stand-in: a program started under the image name
// "Ostvald.exe", with one connection over a veth pair into a network namespace and one on
// loopback.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "live_env.h"
#include "live/veth_namespace.h"
#include "platform/process.h"

extern char** environ;

namespace ostvald::live_test {
namespace {

using namespace std::chrono_literals;

// A copy of a system program under another name, started with its arguments and killed on
// every way out.
class StandIn {
 public:
  StandIn(const std::filesystem::path& dir, const std::string& image, const std::string& program,
          std::vector<std::string> args) {
    path_ = dir / image;
    std::filesystem::copy_file(program, path_);
    args.insert(args.begin(), path_.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~StandIn() { Stop(); }
  bool Started() const { return pid_ > 0; }
  // Ends the process without collecting its exit status, which leaves a zombie.
  bool Kill() {
    if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) == 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

TEST(GameProcess, StandInIsSeenRunningThenExited) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  ASSERT_EQ(platform::GameRunningUncached(), false);
  ASSERT_TRUE(platform::RequireOstvaldClosed().has_value());

  StandIn game(dir.path(), "Ostvald.exe", "/bin/sleep", {"60"});
  ASSERT_TRUE(game.Started());
  EXPECT_TRUE(Eventually([] { return platform::GameRunningUncached() == true; }, 5s));
  std::this_thread::sleep_for(1600ms);  // past the cached "not running"
  auto closed = platform::RequireOstvaldClosed();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "Close Ostvald completely before starting capture.");

  // Exited but not yet collected by its parent: no longer running.
  ASSERT_TRUE(game.Kill());
  EXPECT_TRUE(Eventually([] { return platform::GameRunningUncached() == false; }, 5s));
  game.Stop();
  EXPECT_EQ(platform::GameRunningUncached(), false);
}

TEST(GameProcess, CompanionProcessesAreCountedByName) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  int before = platform::CompanionProcessCount();
  StandIn counted(dir.path(), "quorvan-helper", "/bin/sleep", {"60"});
  StandIn diag(dir.path(), "companion-diag", "/bin/sleep", {"60"});
  ASSERT_TRUE(counted.Started() && diag.Started());
  EXPECT_TRUE(Eventually([&] { return platform::CompanionProcessCount() == before + 1; }, 5s));
}

TEST(GameProcess, RemotePortsOfEstablishedConnectionsOffLoopback) {
  OSTVALD_REQUIRE_ROOT();
  if (Shell("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs the ip tool";
  VethNamespace ns("ostvald-e2e", 231);
  ASSERT_TRUE(ns.ok()) << "could not set up the network namespace";
  std::unique_ptr<Listener> game_server;
  ns.Inside([&] { game_server = std::make_unique<Listener>(ns.remote(), 30001); });
  Listener local_server("127.0.0.1", 0);

  TempDir dir;
  // bash under the game's name keeps both connections open itself while it waits.
  std::string script = "exec 3<>/dev/tcp/" + ns.remote() + "/30001 4<>/dev/tcp/127.0.0.1/" +
                       std::to_string(local_server.port()) + "; read -t 60 -u 3 line";
  StandIn game(dir.path(), "Ostvald.exe", "/bin/bash", {"-c", script});
  ASSERT_TRUE(game.Started());

  std::vector<uint16_t> ports;
  EXPECT_TRUE(Eventually([&] {
    auto got = platform::OstvaldRemotePorts();
    if (got) ports = *got;
    return got && !ports.empty();
  }, 5s));
  EXPECT_EQ(ports, std::vector<uint16_t>{30001});

  game.Stop();
  EXPECT_TRUE(Eventually([] {
    auto got = platform::OstvaldRemotePorts();
    return got && got->empty();
  }, 5s));
}

}  // namespace
}  // namespace ostvald::live_test

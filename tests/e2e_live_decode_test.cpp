// The console capture against a stand-in game, with a live decoding session beside it, over
// a veth pair and on the loopback interface.
//
// The game server runs in a network namespace behind a veth pair on a game port and sends a
// simulated session's frames over real TCP: one frame split across segments with a pause
// between them, one larger than a segment, and one that stops half-way for longer than a
// tick. The game client is bash started under the image name "Ostvald.exe": it connects,
// sends the login frame and reads. `ostvald-observer capture` listens on the veth device;
// a LiveSession ticks on the growing raw file meanwhile. The test checks that observations
// reach the store while the game runs, that the game's exit finalises the capture, that the
// database then holds what `replay` of the same session gives, and that no raw capture is
// left behind.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/live_session.h"
#include "support/live_test_util.h"
#include "live/live_env.h"
#include "live/standin_game.h"
#include "live/veth_namespace.h"
#include "support/storage_fixtures.h"

extern char** environ;

namespace ostvald::live_test {
namespace {

using namespace std::chrono_literals;
using namespace capture::testutil;

constexpr const char* kAlliance = "a1b2c3d4e5f60718";

// The loopback interface: the game server and its client on 127.0.0.1, as with a game routed
// through a local proxy. Both ends of the conversation share the address.
class Loopback {
 public:
  bool ok() const { return true; }
  std::string Device() const { return "lo"; }
  std::string local() const { return "127.0.0.1"; }
  std::string remote() const { return "127.0.0.1"; }
  template <typename F>
  void Inside(F&& f) {
    f();
  }
};

// The program running in the background, its standard output collected line by line.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv_s = {OSTVALD_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, nl));
        }
      }
      close(fd);
    });
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool HasLine(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status once the program ended within `limit`; -1 otherwise.
  int Wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<std::string> ObservationRows(const std::filesystem::path& db) {
  return testsupport::RawDb(db).Rows(
      "SELECT id, command, owner_uid, march_uuid, power FROM observations ORDER BY id");
}

// The whole run on one network; `game_port` is one of the game's built-in ports.
template <typename Network>
void ConsoleCaptureWithALiveSessionBeside(Network& ns, int game_port) {
  const int kGamePort = game_port;
  ASSERT_TRUE(ns.ok()) << "could not set up the network namespace";
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path raw_dir = data / "raw";

  // The session: a rally cut in two segments, a big one, one paused half-way.
  const base::Bytes login = LoginFrame("7001", "S1234");
  const base::Bytes split = RallyFrame("m1", kAlliance, 1000);
  const base::Bytes big = CommandFrame(
      "push.alliance.march.create",
      RallyParams("team-m2", "m2", "8001", kAlliance, 2000).Put("note", std::string(6000, 'n')));
  const base::Bytes paused = RallyFrame("m3", kAlliance, 3000);

  std::unique_ptr<Listener> server;
  ns.Inside([&] { server = std::make_unique<Listener>(ns.remote(), kGamePort); });
  std::atomic<bool> stop_server{false};
  std::thread game_server([&] {
    const int c = AcceptGameClient(*server, login.size());
    if (c < 0) return;
    SendAllRaw(c, Part(split, 0, 6));
    std::this_thread::sleep_for(300ms);
    SendAllRaw(c, Part(split, 6, split.size()));
    SendAllRaw(c, big);
    SendAllRaw(c, Part(paused, 0, 20));
    std::this_thread::sleep_for(1500ms);
    SendAllRaw(c, Part(paused, 20, paused.size()));
    while (!stop_server) std::this_thread::sleep_for(50ms);
    close(c);
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop_server, game_server};

  Background program({"capture", "-uid", "7001", "-out", (data / "sessions" / "latest.jsonl").string(), "-raw-dir",
                      raw_dir.string()},
                     {"QUORVAN_CAPTURE_DEVICE=" + ns.Device()});
  ASSERT_TRUE(Eventually(
      [&] { return program.HasLine("Ready — Open Ostvald now. Passive capture is listening for the login packet."); },
      20s))
      << program.Output();
  std::filesystem::path raw;
  for (const auto& e : std::filesystem::directory_iterator(raw_dir)) raw = e.path();
  ASSERT_FALSE(raw.empty());

  // The game client: connects, sends the login, reads until told to quit.
  const std::filesystem::path quit = dir.path() / "quit";
  const std::string script = "exec 3<>/dev/tcp/" + ns.remote() + "/" + std::to_string(kGamePort) +
                             "; printf '%b' '" + Escaped(login) + "' >&3; cat <&3 >/dev/null & reader=$!; " +
                             "while [ ! -e " + quit.string() + " ]; do sleep 0.1; done; kill $reader";
  const std::filesystem::path image = dir.path() / "Ostvald.exe";
  std::filesystem::copy_file("/bin/bash", image);
  std::vector<std::string> game_args = {image.string(), "-c", script};
  std::vector<char*> game_argv;
  for (auto& a : game_args) game_argv.push_back(a.data());
  game_argv.push_back(nullptr);
  pid_t game = -1;
  ASSERT_EQ(posix_spawn(&game, image.c_str(), nullptr, nullptr, game_argv.data(), environ), 0);
  struct GameReaper {
    pid_t pid;
    ~GameReaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{game};

  // The live session beside the capture, on the same data root.
  auto session = capture::NewLiveSession(raw.string(), (data / "sessions" / "live.jsonl").string(), "7001", "", "",
                                         kAlliance);
  EXPECT_TRUE(Eventually(
      [&] {
        (void)session->Tick();
        return session->Diag().imported_total >= 3;
      },
      20s))
      << capture::TickDiagJson(session->Diag()) << "\n" << program.Output();
  EXPECT_EQ(waitpid(game, nullptr, WNOHANG), 0) << "the game must still run";
  EXPECT_EQ(ObservationRows(data / "observer.db").size(), 3u);
  session->Close();

  // The game exits: the capture finalises by itself. It must have seen the game first; its
  // process check polls, and a busy machine can make the session above finish before that.
  ASSERT_TRUE(Eventually([&] { return program.HasLine("Ostvald detected — listening for its login identity"); }, 20s))
      << program.Output();
  std::ofstream(quit).put('x');
  const int exit_code = program.Wait(40s);
  EXPECT_EQ(exit_code, 0) << program.Output();
  EXPECT_TRUE(program.HasLine("Ostvald exited — finalizing local capture")) << program.Output();
  EXPECT_TRUE(program.HasLine("Sensitive raw capture deleted after local decoding")) << program.Output();
  EXPECT_TRUE(std::filesystem::is_empty(raw_dir));

  // The same session replayed from a capture file gives the same stored observations.
  testsupport::CaptureBuilder expected;
  testsupport::TcpConnection conn(expected, ns.local(), 40000, ns.remote(), kGamePort);
  conn.Handshake().ClientSends(login).ServerSends(split).ServerSends(big).ServerSends(paused);
  const std::filesystem::path replay_in = dir.path() / "expected.pcap";
  ASSERT_TRUE(expected.WriteClassic(replay_in));
  const std::filesystem::path replay_root = dir.path() / "replayed";
  ProgramRun replayed = RunProgram({"replay", "-in", replay_in.string(), "-out",
                                    (replay_root / "sessions" / "latest.jsonl").string(), "-uid", "7001"},
                                   {});
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(ObservationRows(data / "observer.db"), ObservationRows(replay_root / "observer.db"));
}

TEST(LiveDecodeE2E, ConsoleCaptureOfAStandInGameWithALiveSessionBeside) {
  OSTVALD_REQUIRE_ROOT();
  if (Shell("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs the ip tool";
  VethNamespace ns;
  ConsoleCaptureWithALiveSessionBeside(ns, 12051);
}

// A recording on the loopback interface decodes like the one over the veth pair: the two
// ends share 127.0.0.1 and are told apart by their ports, live and in the replay.
TEST(LiveDecodeE2E, ConsoleCaptureOnTheLoopbackInterface) {
  OSTVALD_REQUIRE_ROOT();
  Loopback lo;
  ConsoleCaptureWithALiveSessionBeside(lo, 11813);
}

TEST(LiveDecodeE2E, CtrlCBeforeTheGameStartsEndsCleanly) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  const std::filesystem::path raw_dir = dir.path() / "raw";
  Background program({"capture", "-uid", "7001", "-out", (dir.path() / "sessions" / "latest.jsonl").string(),
                      "-raw-dir", raw_dir.string()},
                     {"QUORVAN_CAPTURE_DEVICE=lo"});
  ASSERT_TRUE(Eventually(
      [&] { return program.HasLine("Ready — Open Ostvald now. Passive capture is listening for the login packet."); },
      20s))
      << program.Output();
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(20s), 0) << program.Output();
  EXPECT_TRUE(program.HasLine("Capture stopped before Ostvald opened; no game data was stored")) << program.Output();
  EXPECT_TRUE(std::filesystem::is_empty(raw_dir));
}

}  // namespace
}  // namespace ostvald::live_test

// The companion's capture control against a stand-in game over real TCP (live/standin_game.h):
// the game server runs in a network namespace behind a veth pair and sends rallies of the own
// alliance; the game client is bash started under the image name "Ostvald.exe". The companion
// serves real HTTP on 127.0.0.1 and captures on the veth device through the real capture
// library.
//
// Checked: START answers once the capture listens; the phases follow each other in order;
// observations reach the store (and the status document) while the game runs; STOP
// finalises and leaves no raw capture; Close App during a finalisation longer than the old
// 15-second limit keeps serving until the capture has ended and loses nothing; raw captures
// left by a killed capture are finalised and removed at the next start of the program.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "support/live_test_util.h"
#include "companion/companion_app.h"
#include "companion/instance/data_root.h"
#include "companion/capture/system_capture_hooks.h"
#include "live/live_env.h"
#include "live/standin_game.h"
#include "live/veth_namespace.h"
#include "platform/npcap.h"
#include "platform/process.h"
#include "support/raw_http.h"
#include "support/storage_fixtures.h"

namespace ostvald::live_test {
namespace {

using namespace std::chrono_literals;
using namespace capture::testutil;
using testsupport::Request;
using testsupport::RoundTrip;

constexpr const char* kAlliance = "a1b2c3d4e5f60718";
constexpr int kGamePort = StandInGame::kGamePort;
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

size_t StoredObservations(const std::filesystem::path& db) {
  if (!std::filesystem::exists(db)) return 0;
  try {
    return testsupport::RawDb(db).Rows("SELECT id FROM observations").size();
  } catch (const std::exception&) {
    return 0;  // the store is being created
  }
}

syncclient::AuthorizedUser Officer() {
  syncclient::AuthorizedUser u;
  u.id = "officer-1";
  u.rank = "R4";
  u.alliance_id = kAlliance;
  u.observer.uid = "7001";
  u.observer.alliance_id = kAlliance;
  return u;
}

const base::Bytes& Login() {
  static const base::Bytes login = LoginFrame("7001", "S1234");
  return login;
}

std::vector<base::Bytes> Rallies() {
  return {RallyFrame("m1", kAlliance, 1000), RallyFrame("m2", kAlliance, 2000), RallyFrame("m3", kAlliance, 3000)};
}

class CompanionCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for live capture";
    if (Shell("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs the ip tool";
    ns_ = std::make_unique<VethNamespace>("ostvald-cc");
    ASSERT_TRUE(ns_->ok()) << "could not set up the network namespace";
    setenv("QUORVAN_CAPTURE_DEVICE", ns_->Device().c_str(), 1);
    data_ = dir_.path() / "data";
    ASSERT_TRUE(companion::WriteGuide(data_, {true, true, true}));
    account_ = *companion::AccountDataDirectory(data_, Officer());
    // The process check is cached for the whole program: the game of the test before may
    // still count as running for a moment after it quit, and START would then be refused.
    ASSERT_TRUE(Eventually([] { return platform::RequireOstvaldClosed().has_value(); }, 20s))
        << "a game process is still running: " << platform::RequireOstvaldClosed().error().text();
  }
  void TearDown() override {
    if (app_) {
      app_->Shutdown();
      if (serving_.joinable()) serving_.join();
      app_.reset();
    }
    unsetenv("QUORVAN_CAPTURE_DEVICE");
  }

  void StartApp(std::optional<capture::CaptureHooks> hooks = std::nullopt,
                syncclient::AuthorizedUser officer = Officer()) {
    companion::CompanionConfig config;
    config.data_dir = data_;
    config.token = kToken;
    config.api_origin = "https://127.0.0.1:9";
    config.open_url = [](const std::string&) { return base::Status(); };
    config.npcap_available = [] { return platform::npcap::Available().has_value(); };
    config.capture_hooks = std::move(hooks);
    app_ = std::make_unique<companion::CompanionApp>(std::move(config));
    app_->account().AdoptSession(std::move(officer), "access", base::Now().Add(1h), "", base::Time{});
    ASSERT_TRUE(app_->Listen());
    port_ = std::stoi(app_->url().substr(std::string("http://127.0.0.1:").size()));
    serving_ = std::jthread([this] { served_ = app_->Serve(); });
  }

  testsupport::HttpAnswer Post(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    auto a = RoundTrip(port_, Request("POST", path, port_, {"X-QUORVAN-Token: " + kToken}), timeout);
    EXPECT_TRUE(a) << path << ": " << a.error().text();
    return a ? *a : testsupport::HttpAnswer{};
  }
  std::optional<base::Json> Status() {
    auto a = RoundTrip(port_, Request("GET", "/api/status", port_, {"X-QUORVAN-Token: " + kToken}), 5s);
    if (!a || a->status != 200) return std::nullopt;
    auto j = base::ParseJson(a->body);
    return j ? std::optional<base::Json>(*j) : std::nullopt;
  }

  // The stored observations the status shows (0 while it cannot be read).
  int64_t ShownObservations() {
    auto s = Status();
    return s ? (*s)["snapshot"]["observationCount"].get<int64_t>() : 0;
  }

  // Polls the status and keeps every new phase, in order.
  class PhaseRecorder {
   public:
    explicit PhaseRecorder(CompanionCaptureTest& t)
        : thread_([this, &t](std::stop_token stop) {
            while (!stop.stop_requested()) {
              if (auto s = t.Status()) {
                std::lock_guard lock(mu_);
                const std::string phase = (*s)["capturePhase"].get<std::string>();
                if (!phase.empty() && (phases_.empty() || phases_.back() != phase)) phases_.push_back(phase);
                last_ = *s;
              }
              std::this_thread::sleep_for(50ms);
            }
          }) {}
    std::vector<std::string> Phases() {
      std::lock_guard lock(mu_);
      return phases_;
    }
    base::Json Last() {
      std::lock_guard lock(mu_);
      return last_;
    }

   private:
    std::mutex mu_;
    std::vector<std::string> phases_;
    base::Json last_;
    std::jthread thread_;
  };

  testsupport::TempDir dir_;
  std::unique_ptr<VethNamespace> ns_;
  std::filesystem::path data_, account_;
  std::unique_ptr<companion::CompanionApp> app_;
  std::jthread serving_;
  base::Status served_;
  int port_ = 0;
};

// `got` holds the known phases in the order of `order` (unknown ones are ignored).
::testing::AssertionResult InOrder(const std::vector<std::string>& got, const std::vector<std::string>& order) {
  int last = -1;
  for (const auto& p : got) {
    auto it = std::find(order.begin(), order.end(), p);
    if (it == order.end()) continue;
    const int at = int(it - order.begin());
    if (at < last) return ::testing::AssertionFailure() << "phase '" << p << "' came after a later one";
    last = at;
  }
  return ::testing::AssertionSuccess();
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

TEST_F(CompanionCaptureTest, StartCapturesLiveAndStopFinalises) {
  StandInGame game(*ns_, dir_.path(), Login(), Rallies());
  StartApp();
  PhaseRecorder phases(*this);

  const auto started = Post("/api/start", 70s);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"started\":true,\"ready\":true}\n");
  EXPECT_EQ(Post("/api/start").status, 409) << "one capture at a time";
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(account_ / "raw"), {}), 1);

  ASSERT_TRUE(game.StartClient());
  ASSERT_TRUE(game.WaitConnected(15s)) << "the stand-in game's client did not reach its server at " << game.Address();
  // The live decoder stores the rallies while the game still runs, and the status shows them.
  ASSERT_TRUE(Eventually([&] { return ShownObservations() >= 3; }, 30s))
      << Status()->dump() << "\n" << Joined(phases.Phases());
  EXPECT_TRUE(game.Running());
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 3u);
  // The live loop names the phase once its pass is back, which can be after a status reload
  // already shows the rows that pass stored; a STOP before that would hide the phase.
  const std::string verified = "Login verified — live observation decoding enabled";
  ASSERT_TRUE(Eventually([&] { return std::ranges::count(phases.Phases(), verified) > 0; }, 30s))
      << Joined(phases.Phases());

  EXPECT_EQ(Post("/api/stop").body, "{\"stopping\":true}\n");
  EXPECT_EQ(Post("/api/stop").body, "{\"stopping\":true}\n") << "a second STOP still says stopping";
  ASSERT_TRUE(Eventually([&] { auto s = Status(); return s && !(*s)["active"].get<bool>(); }, 60s));
  auto done = Status();
  EXPECT_EQ((*done)["message"], "Capture complete. Decoded records remain stored locally.");
  EXPECT_EQ((*done)["capture"], "Stopped");
  EXPECT_EQ((*done)["error"], "");
  EXPECT_EQ(Post("/api/stop").body, "{\"stopping\":false}\n");
  EXPECT_TRUE(std::filesystem::is_empty(account_ / "raw"));
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 3u);

  const std::vector<std::string> order = {"Initializing capture",
                                          "Ready — Open Ostvald now",
                                          "Game traffic detected — waiting for login verification",
                                          "Login verified — live observation decoding enabled",
                                          "Stopping capture…",
                                          "Stopping Npcap capture…",
                                          "Stopping live decoder…",
                                          "Checking observed login identity…",
                                          "Finalizing decoded observations…",
                                          "Capture complete"};
  const auto seen = phases.Phases();
  EXPECT_TRUE(InOrder(seen, order)) << Joined(seen);
  // "Stopping capture…" lasts only until the capture reports its first stage, and the stages
  // after it can pass between two polls on a capture this small (the long finalisation below
  // shows its stage).
  for (const char* must : {"Ready — Open Ostvald now", "Login verified — live observation decoding enabled"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), must), seen.end()) << must << "\n" << Joined(seen);
}

// An officer whose game UID is not enrolled yet: the capture waits for the login, hands the
// login's identity to the enrolment, and decodes live once it is accepted. (The enrolment's
// exchange with the service has its own tests; here it is replaced by one that accepts.)
TEST_F(CompanionCaptureTest, AnOfficerNotYetEnrolledIsEnrolledFromTheLoginAndDecodedLive) {
  StandInGame game(*ns_, dir_.path(), Login(), Rallies());
  syncclient::AuthorizedUser unenrolled = Officer();
  unenrolled.observer = {};
  StartApp(std::nullopt, unenrolled);
  std::mutex mu;
  std::vector<std::string> enrolled_uids;
  app_->enroll_observer_hook = [&](const base::Context&, const observe::Identity& identity) -> base::Status {
    {
      std::lock_guard lock(mu);
      enrolled_uids.push_back(identity.uid);
    }
    app_->account().AdoptSession(Officer(), "access", base::Now().Add(1h), "", base::Time{});
    return base::Ok();
  };

  const auto started = Post("/api/start", 70s);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ((*Status())["message"], "Ready — Open Ostvald now. Companion will enroll the observed login UID.");
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 0u);

  ASSERT_TRUE(game.StartClient());
  ASSERT_TRUE(game.WaitConnected(15s)) << "the stand-in game's client did not reach its server at " << game.Address();
  ASSERT_TRUE(Eventually([&] { return ShownObservations() >= 3; }, 30s))
      << Status()->dump();
  EXPECT_TRUE(game.Running()) << "the rallies were stored live, not at the finalisation";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(enrolled_uids, std::vector<std::string>{"7001"});
  }

  EXPECT_EQ(Post("/api/stop").body, "{\"stopping\":true}\n");
  ASSERT_TRUE(Eventually([&] { auto s = Status(); return s && !(*s)["active"].get<bool>(); }, 60s));
  EXPECT_EQ((*Status())["error"], "");
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 3u);
}

TEST_F(CompanionCaptureTest, CloseDuringALongFinalisationLosesNothing) {
  StandInGame game(*ns_, dir_.path(), Login(), Rallies());
  // A finalisation longer than the 15 s the old Close App waited.
  capture::CaptureHooks hooks = companion::SystemCaptureHooks();
  auto finalize = hooks.finalize_capture;
  hooks.finalize_capture = [finalize](const std::string& raw, const std::string& out, const std::string& uid,
                                      const std::string& alliance, const std::string& server,
                                      const std::string& tag) {
    std::this_thread::sleep_for(18s);
    return finalize(raw, out, uid, alliance, server, tag);
  };
  StartApp(hooks);
  PhaseRecorder phases(*this);
  const auto started = Post("/api/start", 70s);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(game.StartClient());
  ASSERT_TRUE(game.WaitConnected(15s)) << "the stand-in game's client did not reach its server at " << game.Address();
  ASSERT_TRUE(Eventually([&] { return StoredObservations(account_ / "observer.db") >= 1; }, 30s));
  // The live decoder can store the rallies before the capture has noticed the game (it looks
  // once a second); a close before that would end the capture without a finalisation.
  ASSERT_TRUE(Eventually([&] { auto s = Status(); return s && (*s)["game"] == "Running"; }, 30s));
  std::this_thread::sleep_for(1500ms);

  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/api/close").body, "{\"closing\":true}\n");
  // Still serving past the old limit, with the finalisation stage on show.
  std::this_thread::sleep_for(16s);
  auto during = Status();
  ASSERT_TRUE(during) << "the server must keep answering while the capture finalises\n"
                      << Joined(phases.Phases()) << "\n" << phases.Last().dump();
  EXPECT_EQ((*during)["capturePhase"], "Finalizing decoded observations…");
  EXPECT_TRUE((*during)["stopping"].get<bool>());

  serving_.join();
  EXPECT_TRUE(served_);
  EXPECT_EQ(app_->notices().Copy().last_error, "");
  EXPECT_GT(std::chrono::steady_clock::now() - closed_at, 18s);
  EXPECT_TRUE(std::filesystem::is_empty(account_ / "raw"));
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 3u);
}

// The game shows the observer in an alliance whose tag is not the enrolled one (the alliance
// renamed its tag, or the officer moved): nothing may be stored, and the page must say so
// for as long as the capture runs and after it ends, not "Login verified". The raw capture
// goes only once that refusal is on show.
TEST_F(CompanionCaptureTest, AForeignAllianceTagIsRefusedAloudAndNothingIsStored) {
  std::vector<base::Bytes> rallies;
  for (const char* m : {"m1", "m2"})
    rallies.push_back(CommandFrame(
        "push.alliance.march.create",
        ObjectBuilder().Put("teamUuid", std::string("team-") + m).PutObject("leader", ObjectBuilder()
                                                                                        .Put("uuid", m)
                                                                                        .Put("ownerUid", "8001")
                                                                                        .Put("allianceId", kAlliance)
                                                                                        .Put("allianceAbbr", "XYZ")
                                                                                        .PutLong("power", 1000))));
  StandInGame game(*ns_, dir_.path(), Login(), rallies);
  syncclient::AuthorizedUser officer = Officer();
  officer.observer.alliance_tag = "OSV";
  StartApp(std::nullopt, officer);
  PhaseRecorder phases(*this);
  const auto started = Post("/api/start", 70s);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(game.StartClient());
  ASSERT_TRUE(game.WaitConnected(15s)) << "the stand-in game's client did not reach its server at " << game.Address();

  const std::string refusal = "refusing capture for alliance XYZ; enrolled observer alliance is OSV";
  ASSERT_TRUE(Eventually([&] { auto s = Status(); return s && (*s)["error"] == refusal; }, 30s))
      << Status()->dump() << "\n" << Joined(phases.Phases());
  // The game still runs and the capture still logs its steps: the refusal stays on show.
  std::this_thread::sleep_for(4s);
  auto during = Status();
  EXPECT_EQ((*during)["error"], refusal);
  EXPECT_EQ((*during)["capture"], "Capture refused — nothing is stored") << during->dump();
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 0u);

  EXPECT_EQ(Post("/api/stop").body, "{\"stopping\":true}\n");
  ASSERT_TRUE(Eventually([&] { auto s = Status(); return s && !(*s)["active"].get<bool>(); }, 60s));
  auto done = Status();
  EXPECT_EQ((*done)["error"], refusal) << done->dump();
  EXPECT_NE((*done)["message"].get<std::string>().find(refusal), std::string::npos) << done->dump();
  EXPECT_EQ(StoredObservations(account_ / "observer.db"), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(account_ / "raw")) << "refused with a message, then removed";
}

// A raw capture as a killed capture leaves it: the login and the rallies, never finalised.
void WriteLeftover(const std::filesystem::path& raw_dir) {
  testsupport::CaptureBuilder capture;
  testsupport::TcpConnection conn(capture, "10.1.1.1", 40000, "10.1.1.2", kGamePort);
  conn.Handshake().ClientSends(Login());
  for (const auto& f : Rallies()) conn.ServerSends(f);
  std::filesystem::create_directories(raw_dir);
  ASSERT_TRUE(capture.WriteClassic(raw_dir / "ostvald-20260102T030405Z.pcap"));
}

// Runs the program until `line` appears on its standard output (or 30 s), then interrupts it.
std::string RunUntilLine(const std::vector<std::string>& args, const std::string& env, const std::string& line,
                         const std::filesystem::path& dir) {
  const auto out = dir / "program.out";
  std::string cmd = env + " " + OSTVALD_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + out.string() + " 2>&1 & echo $! >" + (dir / "program.pid").string();
  Shell(cmd);
  std::string text;
  Eventually(
      [&] {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text.find(line) != std::string::npos;
      },
      30s);
  std::ifstream pid_in(dir / "program.pid");
  int pid = 0;
  pid_in >> pid;
  if (pid > 0) {
    kill(pid, SIGINT);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(pid, SIGKILL);
  }
  return text;
}

TEST(LeftoverRawCapture, FinalisedAndRemovedAtTheNextStart) {
  OSTVALD_REQUIRE_ROOT();
  TempDir dir;
  // The companion: before it serves (prints its URL).
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path account = *companion::AccountDataDirectory(data, Officer());
  WriteLeftover(account / "raw");
  const std::string companion_out =
      RunUntilLine({}, "QUORVAN_DATA_DIR=" + data.string() + " QUORVAN_NO_BROWSER=1 QUORVAN_API_ORIGIN=https://127.0.0.1:9",
                   "Open http://127.0.0.1:", dir.path());
  const size_t finalised = companion_out.find("Unfinished capture finalized and its raw capture deleted");
  EXPECT_NE(finalised, std::string::npos) << companion_out;
  EXPECT_LT(finalised, companion_out.find("Open http://127.0.0.1:")) << companion_out;
  EXPECT_TRUE(std::filesystem::is_empty(account / "raw"));
  EXPECT_EQ(StoredObservations(account / "observer.db"), 3u);

  // The console capture: before it listens.
  const std::filesystem::path console = dir.path() / "console";
  WriteLeftover(console / "raw");
  const std::string console_out = RunUntilLine(
      {"capture", "-uid", "7001", "-out", (console / "sessions" / "latest.jsonl").string(), "-raw-dir",
       (console / "raw").string()},
      "QUORVAN_CAPTURE_DEVICE=lo", "Ready — Open Ostvald now.", dir.path());
  EXPECT_LT(console_out.find("Unfinished capture finalized and its raw capture deleted"),
            console_out.find("Ready — Open Ostvald now.")) << console_out;
  EXPECT_EQ(StoredObservations(console / "observer.db"), 3u);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_empty(console / "raw"); }, 20s));
}

}  // namespace
}  // namespace ostvald::live_test

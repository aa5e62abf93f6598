#include "capture/capture_session.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace ostvald::capture {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stand-in host: a game whose state follows a script, and a capture that writes the file
// header, says it is ready and runs until it is cancelled.
struct FakeHost {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("ostvald-capture-session-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++));
  std::mutex mu;
  std::deque<base::Result<bool>> game;  // answers in order; the last repeats
  std::vector<uint16_t> ports;
  bool gameAtStart = false;
  std::optional<base::Error> captureFails;
  bool neverReady = false;
  std::vector<std::string> filtersApplied;
  std::optional<base::Result<observe::Identity>> probe;
  base::Status finalizeResult;
  std::vector<std::string> finalizeCalls;
  std::vector<std::string> log;
  std::vector<std::string> phases;
  static inline std::atomic<int> counter{0};

  ~FakeHost() { std::filesystem::remove_all(dir); }

  std::string rawDir() const { return (dir / "raw").string(); }
  size_t rawFiles() const {
    if (!std::filesystem::exists(rawDir())) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(rawDir())) n += e.is_regular_file();
    return n;
  }

  captureHooks Hooks() {
    captureHooks h;
    h.requireOstvaldClosed = [this]() -> base::Status {
      if (gameAtStart) return base::Fail("Close Ostvald completely before starting capture.");
      return base::Ok();
    };
    h.defaultNpcapDevice = []() -> base::Result<std::string> { return std::string("lo"); };
    h.gameRunningCached = [this]() -> base::Result<bool> {
      std::lock_guard lock(mu);
      base::Result<bool> r = game.front();
      if (game.size() > 1) game.pop_front();
      return r;
    };
    h.ostvaldRemotePorts = [this]() -> base::Result<std::vector<uint16_t>> {
      std::lock_guard lock(mu);
      return ports;
    };
    h.captureFilterFor = [](const std::vector<uint16_t>& extra) {
      std::string f = "tcp port 10012 or tcp port 11813 or tcp port 12051";
      for (uint16_t p : extra)
        if (p != 443 && p != 80 && p != 53 && p != 10012 && p != 11813 && p != 12051) f += " or tcp port " + std::to_string(p);
      return f;
    };
    h.sanitizeProcErr = [](const base::Error& e) { return e.text(); };
    h.captureWithReady = [this](const base::Context& ctx, const std::string&, const std::string&,
                                const std::string& output, filterMailbox* updates,
                                std::function<void()> onReady) -> base::Status {
      if (captureFails) return std::unexpected(*captureFails);
      std::ofstream(output, std::ios::binary) << std::string(24, '\0');
      if (!neverReady) onReady();
      while (!ctx.WaitFor(std::chrono::milliseconds(2))) {
        if (auto f = updates->Take()) {
          std::lock_guard lock(mu);
          filtersApplied.push_back(*f);
        }
      }
      return base::Ok();
    };
    h.probeObserverIdentity = [this](const std::string&, const std::string&,
                                     const std::string&) -> base::Result<observe::Identity> {
      if (probe) return *probe;
      return base::Fail("waiting for observed login identity; no game UID was enrolled");
    };
    h.finalizeCapture = [this](const std::string& raw, const std::string&, const std::string& uid,
                               const std::string&, const std::string&, const std::string&) -> base::Status {
      EXPECT_TRUE(std::filesystem::exists(raw));
      finalizeCalls.push_back(uid);
      return finalizeResult;
    };
    h.timings.readyTimeout = std::chrono::milliseconds(300);
    h.timings.poll = std::chrono::milliseconds(5);
    h.timings.identityProbe = std::chrono::milliseconds(0);
    h.timings.exitTimeout = std::chrono::milliseconds(2000);
    h.timings.removeRetry = std::chrono::milliseconds(1);
    return h;
  }

  captureRequest Request(std::string uid = "7001") {
    captureRequest r;
    r.out = (dir / "sessions" / "latest.jsonl").string();
    r.rawDir = rawDir();
    r.uid = std::move(uid);
    r.logf = [this](const std::string& line) { log.push_back(line); };
    r.beforeFinalize = [this](const std::string& p) { phases.push_back(p); };
    return r;
  }

  void Script(std::initializer_list<bool> states) {
    for (bool s : states) game.push_back(s);
  }
};

TEST(CaptureSession, RefusesToStartWhileTheGameRuns) {
  FakeHost host;
  host.gameAtStart = true;
  auto st = captureWithContext(base::Context::Background(), host.Request(), host.Hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Close Ostvald completely before starting capture.");
  EXPECT_FALSE(std::filesystem::exists(host.rawDir()));
}

TEST(CaptureSession, StopBeforeTheGameOpensLeavesNoRawFile) {
  FakeHost host;
  host.Script({false});
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  captureRequest req = host.Request();
  std::string raw_seen;
  req.rawReady = [&](const std::string& path) {
    raw_seen = path;
    ctx.Cancel();
  };
  ASSERT_TRUE(captureWithContext(ctx, req, host.Hooks()));
  EXPECT_THAT(raw_seen, HasSubstr("/ostvald-"));
  EXPECT_EQ(host.rawFiles(), 0u);
  EXPECT_EQ(host.log.back(), "Capture stopped before Ostvald opened; no game data was stored");
}

TEST(CaptureSession, GameRunFollowsPortsEnrolsFinalisesAndDeletesTheRawFile) {
  FakeHost host;
  host.Script({false, false, true, true, true, true, false});
  host.ports = {443, 30001};
  host.probe = observe::Identity{.UID = "7001", .Server = "12"};
  captureRequest req = host.Request("");
  std::vector<std::string> enrolled;
  req.identityReady = [&](const observe::Identity& id) -> base::Status {
    enrolled.push_back(id.UID);
    return base::Ok();
  };
  auto st = captureWithContext(base::Context::Background(), req, host.Hooks());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(enrolled, ElementsAre("7001"));
  EXPECT_THAT(host.finalizeCalls, ElementsAre("7001"));
  EXPECT_EQ(host.rawFiles(), 0u);
  const std::string widened = "tcp port 10012 or tcp port 11813 or tcp port 12051 or tcp port 30001";
  EXPECT_THAT(host.filtersApplied, ElementsAre(widened));
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "Game connection changed — now listening for " + widened), 1);
  EXPECT_THAT(host.log, Contains("Ostvald exited — finalizing local capture"));
  EXPECT_THAT(host.log, Contains("Sensitive raw capture deleted after local decoding"));
  EXPECT_EQ(host.log.back(), "Local own-alliance observations: " + req.out);
  EXPECT_THAT(host.phases, ElementsAre("Stopping Npcap capture…", "Stopping live decoder…",
                                       "Checking observed login identity…", "Finalizing decoded observations…",
                                       "Capture complete"));
}

TEST(CaptureSession, ConsoleCaptureWithoutUidCannotEnrol) {
  FakeHost host;
  host.Script({true, false});
  host.probe = observe::Identity{.UID = "7001"};
  auto st = captureWithContext(base::Context::Background(), host.Request(""), host.Hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "game UID enrollment callback is unavailable");
  EXPECT_EQ(host.rawFiles(), 0u);
  EXPECT_TRUE(host.finalizeCalls.empty());
}

TEST(CaptureSession, EndsAndCleansUpOnEveryCaptureFailure) {
  {
    FakeHost host;
    host.captureFails = base::Error("pcap_open_live: no such device");
    auto st = captureWithContext(base::Context::Background(), host.Request(), host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Npcap initialization failed: pcap_open_live: no such device");
    EXPECT_EQ(host.rawFiles(), 0u);
  }
  {
    FakeHost host;
    host.neverReady = true;
    auto st = captureWithContext(base::Context::Background(), host.Request(), host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Npcap did not become ready in time (adapter open / filter install)");
    EXPECT_EQ(host.rawFiles(), 0u);
  }
  {
    // An enrolment refused by the identity guard while the game runs.
    FakeHost host;
    host.Script({true});
    host.probe = base::Result<observe::Identity>(
        std::unexpected(base::Error("refusing enrollment for server 99; verified profile server is 12")));
    captureRequest req = host.Request("");
    req.identityReady = [](const observe::Identity&) { return base::Ok(); };
    auto st = captureWithContext(base::Context::Background(), req, host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refusing enrollment for server 99; verified profile server is 12");
    EXPECT_EQ(host.rawFiles(), 0u);
  }
}

TEST(CaptureSession, FailedDecodeDeletesTheRawFileUnlessKeepRaw) {
  for (bool keep : {false, true}) {
    FakeHost host;
    host.Script({true, false});
    host.probe = observe::Identity{.UID = "7001"};
    host.finalizeResult = base::Fail("parse capture: bad magic");
    captureRequest req = host.Request("7001");
    req.keepRaw = keep;
    auto st = captureWithContext(base::Context::Background(), req, host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "parse capture: bad magic");
    EXPECT_EQ(host.rawFiles(), keep ? 1u : 0u);
    if (keep) {
      EXPECT_THAT(host.log.back(), HasSubstr("WARNING: decode failed; sensitive raw capture retained by explicit -keep-raw option: "));
    } else {
      EXPECT_EQ(host.log.back(), "Decode failed; sensitive raw capture was deleted");
    }
  }
}

TEST(CaptureSession, ProcessCheckFailuresAreLoggedFirstAndEveryFifteenth) {
  FakeHost host;
  host.game.push_back(true);
  for (int i = 0; i < 31; i++) host.game.push_back(std::unexpected(base::Error("ps failed")));
  host.game.push_back(false);
  host.probe = observe::Identity{.UID = "7001"};
  auto st = captureWithContext(base::Context::Background(), host.Request("7001"), host.Hooks());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(),
                       "Ostvald process check temporarily unavailable — keeping capture active (ps failed)"),
            3);  // the 1st, 15th and 30th
}

TEST(CaptureSession, RemoveSensitiveRaw) {
  FakeHost host;
  ASSERT_TRUE(base::MakeDirs(host.dir));
  const std::string file = (host.dir / "x.pcap").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(removeSensitiveRaw(file, 3, std::chrono::milliseconds(1)));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(removeSensitiveRaw(file, 3, std::chrono::milliseconds(1)));  // already gone
  // A directory with content cannot be removed as a file: the last error comes back.
  const std::string busy = (host.dir / "busy").string();
  ASSERT_TRUE(base::MakeDirs(busy + "/inner"));
  EXPECT_FALSE(removeSensitiveRaw(busy, 3, std::chrono::milliseconds(1)));
  EXPECT_EQ(rawCaptureName(base::Time::FromCivil({2025, 1, 2}, 3, 4, 5)), "ostvald-20250102T030405Z.pcap");
}

}  // namespace
}  // namespace ostvald::capture

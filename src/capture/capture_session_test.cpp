/*
 * Runs whole capture sessions against a scripted host, so states, messages, time-outs and raw-file
 * deletion are checked without a game or a driver. A session test sets the host's answers first,
 * then passes CaptureWithContext a request and hooks that point back into that host. The session
 * takes its game states from the script, and its log lines, phases, filters and decode calls are
 * recorded in the host. When the call returns, the test compares the status, those records and
 * what is left in the raw folder. The last test calls the two file helpers directly.
 */
#include "capture/capture_session.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "capture/identity_errors.h"

namespace ostvald::capture {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A stand-in host: a game whose state follows a script, and a capture that writes the file
// header, says it is ready and runs until it is cancelled.
struct FakeHost {
  // The process id and the counter keep test processes, and several hosts within one test, out of
  // each other's folders. Nothing here creates the folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("ostvald-capture-session-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++));
  // Held by the hooks that touch game, ports and filters_applied, so that the capture hook and the
  // process checks may run on different threads.
  std::mutex mu;
  std::deque<base::Result<bool>> game;  // answers in order; the last repeats
  std::vector<uint16_t> ports;
  bool game_at_start = false;
  // When set, the capture hook returns it before writing a file or calling on_ready.
  std::optional<base::Error> capture_fails;
  bool never_ready = false;
  std::vector<std::string> filters_applied;
  // While unset, the identity hook answers with the "waiting for observed login identity" error.
  std::optional<base::Result<observe::Identity>> probe;
  base::Status finalize_result;
  std::vector<std::string> finalize_calls;
  std::vector<std::string> log;
  std::vector<std::string> phases;
  static inline std::atomic<int> counter{0};

  // A folder that was never created is no error for remove_all, so a test that stops early needs
  // no special case.
  ~FakeHost() { std::filesystem::remove_all(dir); }

  std::string RawDir() const { return (dir / "raw").string(); }
  size_t RawFiles() const {
    // A directory_iterator on a missing folder would throw, and a session that never made the
    // folder has left no raw file.
    if (!std::filesystem::exists(RawDir())) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(RawDir())) n += e.is_regular_file();
    return n;
  }

  // The lambdas hold a pointer to this host and read its fields when called. The host must
  // therefore stay in place until the session returns, and fields set after this call still count.
  CaptureHooks Hooks() {
    CaptureHooks h;
    h.require_ostvald_closed = [this]() -> base::Status {
      if (game_at_start) return base::Fail("Close Ostvald completely before starting capture.");
      return base::Ok();
    };
    h.default_npcap_device = []() -> base::Result<std::string> { return std::string("lo"); };
    h.game_running_cached = [this]() -> base::Result<bool> {
      std::lock_guard lock(mu);
      // The script needs at least one entry before the first check, as front() on an empty deque
      // is undefined. With {true, false} the answers are true, false, false and so on, so a final
      // false keeps the game closed.
      base::Result<bool> r = game.front();
      if (game.size() > 1) game.pop_front();
      return r;
    };
    h.ostvald_remote_ports = [this]() -> base::Result<std::vector<uint16_t>> {
      std::lock_guard lock(mu);
      return ports;
    };
    h.capture_filter_for = [](const std::vector<uint16_t>& extra) {
      std::string f = "tcp port 10012 or tcp port 11813 or tcp port 12051";
      // Leaves out web and DNS ports and the three already in the text: {443, 30001} adds just "
      // or tcp port 30001".
      for (uint16_t p : extra)
        if (p != 443 && p != 80 && p != 53 && p != 10012 && p != 11813 && p != 12051) f += " or tcp port " + std::to_string(p);
      return f;
    };
    h.sanitize_proc_err = [](const base::Error& e) { return e.text(); };
    h.capture_with_ready = [this](const base::Context& ctx, const std::string&, const std::string&,
                                const std::string& output, FilterMailbox* updates,
                                std::function<void()> on_ready) -> base::Status {
      if (capture_fails) return std::unexpected(*capture_fails);
      // The temporary stream closes at the end of this statement, so the 24 bytes are on disk
      // before on_ready runs. It creates no folders, so the raw folder has to exist by now.
      std::ofstream(output, std::ios::binary) << std::string(24, '\0');
      // With never_ready the hook still runs on until it is cancelled, which leaves the session's
      // ready time-out to end it.
      if (!never_ready) on_ready();
      auto take_update = [&] {
        if (auto f = updates->Take()) {
          std::lock_guard lock(mu);
          filters_applied.push_back(*f);
        }
      };
      while (!ctx.WaitFor(std::chrono::milliseconds(2))) take_update();
      take_update();  // an update put in just before the stop, on a loaded machine
      return base::Ok();
    };
    h.probe_observer_identity = [this](const std::string&, const std::string&,
                                     const std::string&) -> base::Result<observe::Identity> {
      if (probe) return *probe;
      return base::Fail("waiting for observed login identity; no game UID was enrolled");
    };
    h.finalize_capture = [this](const std::string& raw, const std::string&, const std::string& uid,
                               const std::string&, const std::string&, const std::string&) -> base::Status {
      // Deleting the raw file before it is decoded would fail here.
      EXPECT_TRUE(std::filesystem::exists(raw));
      // Shows which account the session settled on, whether it came from the request or from
      // enrolment.
      finalize_calls.push_back(uid);
      return finalize_result;
    };
    // Short times keep the tests quick. warn_every and remove_attempts keep their defaults, and
    // the process check test counts on a warn_every of 15.
    h.timings.ready_timeout = std::chrono::milliseconds(300);
    h.timings.poll = std::chrono::milliseconds(5);
    h.timings.identity_probe = std::chrono::milliseconds(0);
    h.timings.exit_timeout = std::chrono::milliseconds(2000);
    h.timings.remove_retry = std::chrono::milliseconds(1);
    return h;
  }

  // An empty uid asks for enrolment, for which the test must set identity_ready itself; it is left
  // unset here, and keep_raw stays false.
  CaptureRequest Request(std::string uid = "7001") {
    CaptureRequest r;
    r.out = (dir / "sessions" / "latest.jsonl").string();
    r.raw_dir = RawDir();
    r.uid = std::move(uid);
    r.logf = [this](const std::string& line) { log.push_back(line); };
    // With this set, the phase texts are collected apart from the log; a test that clears it finds
    // them in the log instead.
    r.before_finalize = [this](const std::string& p) { phases.push_back(p); };
    return r;
  }

  void Script(std::initializer_list<bool> states) {
    for (bool s : states) game.push_back(s);
  }
};

// The script stays empty, so the refusal has to come before the first process check, and the
// missing folder shows that it also comes before any file work.
TEST(CaptureSession, RefusesToStartWhileTheGameRuns) {
  FakeHost host;
  host.game_at_start = true;
  auto st = CaptureWithContext(base::Context::Background(), host.Request(), host.Hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Close Ostvald completely before starting capture.");
  EXPECT_FALSE(std::filesystem::exists(host.RawDir()));
}

TEST(CaptureSession, StopBeforeTheGameOpensLeavesNoRawFile) {
  FakeHost host;
  host.Script({false});
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  CaptureRequest req = host.Request();
  std::string raw_seen;
  // Cancelling from inside this callback stops the session at a fixed point, while the script
  // still says the game is closed. Such a stop counts as success.
  req.raw_ready = [&](const std::string& path) {
    raw_seen = path;
    ctx.Cancel();
  };
  ASSERT_TRUE(CaptureWithContext(ctx, req, host.Hooks()));
  // Named in the raw folder with the system's own separator.
  EXPECT_EQ(std::filesystem::path(raw_seen).parent_path(), host.RawDir());
  EXPECT_THAT(std::filesystem::path(raw_seen).filename().string(), StartsWith("ostvald-"));
  EXPECT_EQ(host.RawFiles(), 0u);
  EXPECT_EQ(host.log.back(), "Capture stopped before Ostvald opened; no game data was stored");
}

TEST(CaptureSession, GameRunFollowsPortsEnrolsFinalisesAndDeletesTheRawFile) {
  FakeHost host;
  // Two checks wait for the game, four see it running, and the last one, which repeats, is its
  // exit.
  host.Script({false, false, true, true, true, true, false});
  host.ports = {443, 30001};
  host.probe = observe::Identity{.uid = "7001", .server = "12"};
  // The uid is empty, so the "7001" that reaches the decode below can only have come from the
  // probe through identity_ready.
  CaptureRequest req = host.Request("");
  std::vector<std::string> enrolled;
  req.identity_ready = [&](const observe::Identity& id) -> base::Status {
    enrolled.push_back(id.uid);
    return base::Ok();
  };
  auto st = CaptureWithContext(base::Context::Background(), req, host.Hooks());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(enrolled, ElementsAre("7001"));
  EXPECT_THAT(host.finalize_calls, ElementsAre("7001"));
  EXPECT_EQ(host.RawFiles(), 0u);
  const std::string widened = "tcp port 10012 or tcp port 11813 or tcp port 12051 or tcp port 30001";
  EXPECT_THAT(host.filters_applied, ElementsAre(widened));
  // The port hook gives the same list each time it is asked, so a single message and a single
  // applied filter show that an unchanged filter is not sent again.
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "Game connection changed — now listening for " + widened), 1);
  EXPECT_THAT(host.log, Contains("Ostvald exited — finalizing local capture"));
  EXPECT_THAT(host.log, Contains("Sensitive raw capture deleted after local decoding"));
  EXPECT_EQ(host.log.back(), "Local own-alliance observations: " + req.out);
  EXPECT_THAT(host.phases, ElementsAre("Stopping Npcap capture…", "Stopping live decoder…",
                                       "Checking observed login identity…", "Finalizing decoded observations…",
                                       "Capture complete"));
}

TEST(CaptureSession, ConsoleCaptureReportsNoLiveDecoderItDoesNotRun) {
  FakeHost host;
  host.Script({false, true, true, false});
  host.probe = observe::Identity{.uid = "7001", .server = "12"};
  CaptureRequest req = host.Request();
  // Without this callback the phase texts go to the log, where the live decoder's must not appear.
  req.before_finalize = nullptr;
  auto st = CaptureWithContext(base::Context::Background(), req, host.Hooks());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(host.log, Contains("Finalizing decoded observations…"));
  EXPECT_THAT(host.log, Not(Contains("Stopping live decoder…")));
  EXPECT_THAT(host.log, Not(Contains(HasSubstr("Live decoder stopped"))));
}

// The probe does find a login, but the request has neither a uid nor identity_ready. The session
// must fail before decoding and still delete the raw file.
TEST(CaptureSession, ConsoleCaptureWithoutUidCannotEnrol) {
  FakeHost host;
  host.Script({true, false});
  host.probe = observe::Identity{.uid = "7001"};
  auto st = CaptureWithContext(base::Context::Background(), host.Request(""), host.Hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "game UID enrollment callback is unavailable");
  EXPECT_EQ(host.RawFiles(), 0u);
  EXPECT_TRUE(host.finalize_calls.empty());
}

TEST(CaptureSession, EndsAndCleansUpOnEveryCaptureFailure) {
  {
    FakeHost host;
    // Fails before on_ready, so the script can stay empty; the session puts its own prefix before
    // the error text.
    host.capture_fails = base::Error("pcap_open_live: no such device");
    auto st = CaptureWithContext(base::Context::Background(), host.Request(), host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Npcap initialization failed: pcap_open_live: no such device");
    EXPECT_EQ(host.RawFiles(), 0u);
  }
  {
    FakeHost host;
    // The file header has been written by the time the wait runs out, so there is a real file to
    // delete here.
    host.never_ready = true;
    auto st = CaptureWithContext(base::Context::Background(), host.Request(), host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Npcap did not become ready in time (adapter open / filter install)");
    EXPECT_EQ(host.RawFiles(), 0u);
  }
  {
    // An enrolment refused by the identity guard while the game runs.
    FakeHost host;
    // The game never exits in this script, so the refusal itself has to end the session.
    host.Script({true});
    host.probe = base::Result<observe::Identity>(
        std::unexpected(base::Error("refusing enrollment for server 99; verified profile server is 12", kEnrollmentRefused)));
    CaptureRequest req = host.Request("");
    // Would accept any identity; it is set so that the session does not fail for want of a
    // callback.
    req.identity_ready = [](const observe::Identity&) { return base::Ok(); };
    auto st = CaptureWithContext(base::Context::Background(), req, host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refusing enrollment for server 99; verified profile server is 12");
    EXPECT_EQ(host.RawFiles(), 0u);
  }
}

TEST(CaptureSession, FailedDecodeDeletesTheRawFileUnlessKeepRaw) {
  for (bool keep : {false, true}) {
    FakeHost host;
    host.Script({true, false});
    host.probe = observe::Identity{.uid = "7001"};
    host.finalize_result = base::Fail("parse capture: bad magic");
    CaptureRequest req = host.Request("7001");
    req.keep_raw = keep;
    auto st = CaptureWithContext(base::Context::Background(), req, host.Hooks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "parse capture: bad magic");
    // The status is the decode error in both rounds; keep_raw changes just the file's fate and the
    // last log line.
    EXPECT_EQ(host.RawFiles(), keep ? 1u : 0u);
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
  // With warn_every at 15, failures 1, 15 and 30 of these 31 are logged. The true before them
  // starts the game and the false after them ends it, so failed checks count as neither.
  for (int i = 0; i < 31; i++) host.game.push_back(std::unexpected(base::Error("ps failed")));
  host.game.push_back(false);
  host.probe = observe::Identity{.uid = "7001"};
  auto st = CaptureWithContext(base::Context::Background(), host.Request("7001"), host.Hooks());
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
  EXPECT_TRUE(RemoveSensitiveRaw(file, 3, std::chrono::milliseconds(1)));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(RemoveSensitiveRaw(file, 3, std::chrono::milliseconds(1)));  // already gone
  // A directory with content cannot be removed as a file: the last error comes back.
  const std::string busy = (host.dir / "busy").string();
  ASSERT_TRUE(base::MakeDirs(busy + "/inner"));
  // All three attempts fail, as a folder with content is not removed by a plain delete.
  EXPECT_FALSE(RemoveSensitiveRaw(busy, 3, std::chrono::milliseconds(1)));
  EXPECT_EQ(RawCaptureName(base::Time::FromCivil({2025, 1, 2}, 3, 4, 5)), "ostvald-20250102T030405Z.pcap");
}

}  // namespace
}  // namespace ostvald::capture

/*
 * Runs UpdateChecker against a fetch callback in place of the network, so each test chooses the
 * service's answer and can count or hold the calls. The first test turns single answers into the
 * expected UpdateInfo, the second moves a fake clock to pin how long an answer is kept, and the
 * third holds one fetch open while more threads ask. The first test expects the default version
 * 0.2.0-beta.29 and channel beta, so a build that sets others fails it.
 */
#include "companion/service/update_check.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "companion/service/version.h"
#include "support/fake_clock.h"

namespace ostvald::companion {
namespace {

using std::chrono::minutes;

// A service answer the fake fetch gives, and what the check made of it.
TEST(UpdateCheck, AnswersTable) {
  struct Case {
    const char* name;
    // Holds either an HTTP reply, whatever its status or body, or the error of an exchange that
    // brought none.
    base::Result<FetchReply> reply;
    std::string latest;
    // Measured against the running 0.2.0-beta.29: release 0.2.0 is newer, while 0.1.9 is still
    // reported as the latest but not as available.
    bool available;
    std::string download_url;
    std::string check_error;
  } cases[] = {
      {"newer release", FetchReply{200, R"({"version":"v0.2.0","downloadUrl":" https://dl.example/x "})"}, "0.2.0",
       true, "https://dl.example/x", ""},
      {"same version", FetchReply{200, R"({"version":"0.2.0-beta.29"})"}, "0.2.0-beta.29", false, "", ""},
      {"newer pre-release", FetchReply{200, R"({"version":"0.2.0-beta.100"})"}, "0.2.0-beta.100", true, "", ""},
      {"older", FetchReply{200, R"({"version":"0.1.9"})"}, "0.1.9", false, "", ""},
      {"tag when the version is empty", FetchReply{200, R"({"version":"","tag":"v0.3.0","htmlUrl":"https://h"})"},
       "0.3.0", true, "https://h", ""},
#ifdef _WIN32
      {"windows download as fallback", FetchReply{200, R"({"version":"1.0.0","windowsX64":"https://w"})"}, "1.0.0",
       true, "https://w", ""},
#else
      // A Windows installer is never offered to a Linux companion: the release page is.
      {"no windows build on linux", FetchReply{200, R"({"version":"1.0.0","windowsX64":"https://w","htmlUrl":"https://h"})"},
       "1.0.0", true, "https://h", ""},
      {"no windows installer on linux",
       FetchReply{200, R"({"version":"1.0.0","downloadUrl":"https://d/Setup.EXE?x=1","htmlUrl":"https://h"})"}, "1.0.0",
       true, "https://h", ""},
      {"only a windows build", FetchReply{200, R"({"version":"1.0.0","windowsX64":"https://w"})"}, "1.0.0", true, "", ""},
#endif
      {"status", FetchReply{503, "{}"}, "", false, "", "latest HTTP 503"},
      {"not JSON", FetchReply{200, "<html>"}, "", false, "", "invalid latest payload"},
      {"not an object", FetchReply{200, "[1]"}, "", false, "", "invalid latest payload"},
      // Failures on the way are told in words, without the HTTP library's text.
      {"timed out",
       std::unexpected(base::Error::Mark(syncclient::kExchangeFailed,
                                         base::Error("GET x: Operation timed out after 8001 milliseconds",
                                                     base::ErrorKind::kDeadlineExceeded))),
       "", false, "", "QUORVAN did not answer in time"},
      {"refused", std::unexpected(base::Error::Mark(syncclient::kExchangeFailed, base::Error("GET x: Connection refused"))),
       "", false, "", "QUORVAN could not be reached"},
  };
  for (const Case& c : cases) {
    // A new checker for each case, so no answer kept from the row before can hide a fetch. The
    // origin ends in a slash, yet the expected URL has just one there.
    UpdateChecker checker("https://api.example/", [&](const base::Context&, const FetchRequest& r) {
      EXPECT_EQ(r.url, "https://api.example/api/companion/latest");
      // Compared as a whole list, so an added header or a changed order fails too.
      EXPECT_EQ(r.headers, (std::vector<std::string>{"Accept: application/json",
                                                     "User-Agent: QUORVAN-Companion/" + Normalize(Version())}));
      return c.reply;
    });
    const UpdateInfo info = checker.CheckLatest(base::Context::Background(), false);
    EXPECT_EQ(info.current, "0.2.0-beta.29") << c.name;
    EXPECT_EQ(info.channel, "beta") << c.name;
    EXPECT_EQ(info.latest, c.latest) << c.name;
    EXPECT_EQ(info.available, c.available) << c.name;
    EXPECT_EQ(info.download_url, c.download_url) << c.name;
    EXPECT_EQ(info.check_error, c.check_error) << c.name;
    // A failed check is stamped with its time as well.
    EXPECT_FALSE(info.checked_at.empty()) << c.name;
  }
  // An origin of white space counts as missing, and even a forced check must then stop before the
  // fetch. ADD_FAILURE does not leave the lambda, so a reply is still returned.
  UpdateChecker no_origin(" ", [](const base::Context&, const FetchRequest&) -> base::Result<FetchReply> {
    ADD_FAILURE() << "fetched without an origin";
    return FetchReply{};
  });
  EXPECT_EQ(no_origin.CheckLatest(base::Context::Background(), true).check_error, "api origin missing");
}

TEST(UpdateCheck, AnswersAreKeptHalfAnHourFailuresToo) {
  // Declared before the ScopedClock that holds its address, so it is destroyed after it.
  testsupport::FakeClock clock(base::Time::FromUnix(1800000000));
  base::ScopedClock scoped(&clock);
  int fetches = 0;
  // Captured by reference: changing it later changes what the next fetch answers.
  int status = 500;
  UpdateChecker checker("https://api.example", [&](const base::Context&, const FetchRequest&) {
    ++fetches;
    return base::Result<FetchReply>(FetchReply{status, R"({"version":"9.0.0"})"});
  });
  EXPECT_FALSE(checker.Cached());
  EXPECT_EQ(checker.CheckLatest(base::Context::Background(), false).check_error, "latest HTTP 500");
  // The service would now succeed, so still reading HTTP 500 at minute 29 shows that the kept
  // failure was returned.
  status = 200;
  clock.Advance(minutes(29));
  EXPECT_EQ(checker.CheckLatest(base::Context::Background(), false).check_error, "latest HTTP 500");
  EXPECT_EQ(fetches, 1);
  ASSERT_TRUE(checker.Cached());
  EXPECT_TRUE(checker.CheckLatest(base::Context::Background(), true).available);  // forced
  EXPECT_EQ(fetches, 2);
  // Exactly thirty minutes after the forced check: an answer has expired at the limit itself, not
  // just beyond it.
  clock.Advance(minutes(30));
  EXPECT_FALSE(checker.Cached());
  checker.CheckLatest(base::Context::Background(), false);
  EXPECT_EQ(fetches, 3);

  // A failed check keeps the release the last good one found.
  status = 503;
  const UpdateInfo failed = checker.CheckLatest(base::Context::Background(), true);
  EXPECT_EQ(failed.latest, "9.0.0");
  EXPECT_TRUE(failed.available);
  EXPECT_EQ(failed.check_error, "latest HTTP 503");
  // The kept answer is the merged one, so readers of Cached() do not lose the release after a
  // failure.
  EXPECT_EQ(checker.Cached()->latest, "9.0.0");
}

// A gate one thread opens for the others. Not std::latch: its atomic wait loses wake-ups
// in the C++ library of the Windows build, which hung this test in half the runs.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot find it false and then miss the
  // notification before it sleeps.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and an Open() that came before the Wait().
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  // Never reset: once open, the gate lets later waiters straight through.
  bool open_ = false;
};

TEST(UpdateCheck, OneCheckAtATime) {
  std::atomic<int> fetches = 0;
  Gate entered, release;
  UpdateChecker checker("https://api.example", [&](const base::Context&, const FetchRequest&) {
    // Only the first fetch blocks. A second one, which the test forbids, returns at once and is
    // counted, so the test fails on the count and does not hang here.
    if (fetches++ == 0) {
      entered.Open();
      release.Wait();
    }
    return base::Result<FetchReply>(FetchReply{200, R"({"version":"9.0.0"})"});
  });
  std::jthread first([&] { checker.CheckLatest(base::Context::Background(), true); });
  // The other threads start only once the first is inside its fetch, so their checks overlap it.
  entered.Wait();
  std::vector<std::jthread> others;
  std::atomic<int> started = 0, answered = 0;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      ++started;
      if (checker.CheckLatest(base::Context::Background(), true).latest == "9.0.0") ++answered;
    });
  }
  while (started < 4) std::this_thread::yield();
  // `started` is raised before CheckLatest is called, so it alone does not show that a thread is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach the wait
  // Must come before the joins: the first thread cannot finish its fetch until this gate opens.
  release.Open();
  // Destroying a jthread joins it, so `answered` is final when it is read below.
  others.clear();
  first.join();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(answered, 4);
}

}  // namespace
}  // namespace ostvald::companion

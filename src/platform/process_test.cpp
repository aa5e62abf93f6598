/*
 * Checks three helpers around the process check without looking at any real process. Errors are
 * made by hand or by procfs::SpawnError, then passed by pointer to the text and out-of-memory
 * helpers, where null means no error. The cache gets a scripted check and a clock that the test
 * moves, so expiry is tested to the millisecond without sleeping.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#ifndef _WIN32
#include "platform/linux/proc.h"
#endif

namespace ostvald::platform {
namespace {

TEST(SanitizeProcErr, CutsLongTextsAndNamesRunningOutOfMemory) {
  EXPECT_EQ(SanitizeProcErr(nullptr), "");
  base::Error short_err("ps: exit status 1");
  EXPECT_EQ(SanitizeProcErr(&short_err), "ps: exit status 1");
  // The mark comes on top of the limit: 200 characters become the first 160 plus the ellipsis.
  base::Error long_err(std::string(200, 'x'));
  EXPECT_EQ(SanitizeProcErr(&long_err), std::string(160, 'x') + "…");
#ifdef _WIN32
  base::Error limit("tasklist: exit status 0xC000012D", kOutOfMemory);
  EXPECT_EQ(SanitizeProcErr(&limit),
            "Windows commitment limit while checking processes (0xC000012D) — capture continues");
#else
  base::Error limit = procfs::SpawnError("ps", ENOMEM);
  EXPECT_EQ(SanitizeProcErr(&limit), "out of memory while checking processes (ps could not be started) — capture continues");
#endif
}

// The kind decides, wherever it sits in the chain; a text that merely reads like the failure
// does not.
TEST(ErrLooksOutOfMemory, MatchesOnlyThePlatformsOwnFailure) {
  struct Case {
    const char* name;
    base::Error err;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"other failure", base::Error("open /proc: permission denied"), false},
      {"text alone", base::Error("run ps: cannot allocate memory"), false},
#ifdef _WIN32
      {"commitment limit", base::Error("exit status 0xC000012D", kOutOfMemory), true},
#else
      {"spawn ENOMEM", procfs::SpawnError("ps", ENOMEM), true},
      {"spawn EAGAIN", procfs::SpawnError("ps", EAGAIN), true},
      {"spawn EACCES", procfs::SpawnError("ps", EACCES), false},
      {"wrapped", base::Error::Wrap("check processes", procfs::SpawnError("ps", ENOMEM)), true},
#endif
  };
  EXPECT_FALSE(ErrLooksOutOfMemory(nullptr));
  for (const Case& c : cases) EXPECT_EQ(ErrLooksOutOfMemory(&c.err), c.out_of_memory) << c.name;
}

TEST(GameCheckCache, ReusesAnAnswerOrErrorFor1500ms) {
  using namespace std::chrono_literals;
  // The cache's lambdas capture these locals by reference, so changing now or next below changes
  // what the cache sees on its next call.
  GameCheckCache::Clock::time_point now{};
  int checks = 0;
  base::Result<bool> next = true;
  GameCheckCache cache([&] { ++checks; return next; }, [&] { return now; });

  EXPECT_EQ(cache.Get(), true);
  // The scripted answer is already false here, so a true at 1499 ms can only be the kept one.
  now += 1499ms;
  next = false;
  EXPECT_EQ(cache.Get(), true);
  EXPECT_EQ(checks, 1);

  // At exactly 1500 ms the answer is too old, and the check runs again.
  now += 1ms;
  EXPECT_EQ(cache.Get(), false);
  EXPECT_EQ(checks, 2);

  // An error is kept like an answer.
  now += 2s;
  next = base::Fail("could not confirm whether Ostvald is closed (process check ambiguous)");
  ASSERT_FALSE(cache.Get().has_value());
  next = true;
  now += 1s;
  EXPECT_FALSE(cache.Get().has_value());
  EXPECT_EQ(checks, 3);

  // A change this process made itself is looked at again at once.
  cache.Invalidate();
  // The kept error is only 1 s old and would hold for another 500 ms, so this fourth check is due
  // to Invalidate alone.
  EXPECT_EQ(cache.Get(), true);
  EXPECT_EQ(checks, 4);
}

}  // namespace
}  // namespace ostvald::platform

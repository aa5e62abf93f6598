#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace ostvald::platform {
namespace {

TEST(SanitizeProcErr, CutsLongTextsAndNamesTheCommitmentLimit) {
  EXPECT_EQ(SanitizeProcErr(nullptr), "");
  base::Error short_err("ps: exit status 1");
  EXPECT_EQ(SanitizeProcErr(&short_err), "ps: exit status 1");
  base::Error long_err(std::string(200, 'x'));
  EXPECT_EQ(SanitizeProcErr(&long_err), std::string(160, 'x') + "…");
  base::Error limit("tasklist: exit status 0xC000012D");
  EXPECT_EQ(SanitizeProcErr(&limit),
            "Windows commitment limit while checking processes (0xC000012D) — capture continues");
}

TEST(ErrLooksCommitmentLimit, MatchesOnlyTheStatusCode) {
  EXPECT_FALSE(ErrLooksCommitmentLimit(nullptr));
  base::Error other("open /proc: permission denied");
  EXPECT_FALSE(ErrLooksCommitmentLimit(&other));
  base::Error bare("status c000012d");
  EXPECT_TRUE(ErrLooksCommitmentLimit(&bare));
}

TEST(GameCheckCache, ReusesAnAnswerOrErrorFor1500ms) {
  using namespace std::chrono_literals;
  GameCheckCache::Clock::time_point now{};
  int checks = 0;
  base::Result<bool> next = true;
  GameCheckCache cache([&] { ++checks; return next; }, [&] { return now; });

  EXPECT_EQ(cache.Get(), true);
  now += 1499ms;
  next = false;
  EXPECT_EQ(cache.Get(), true);
  EXPECT_EQ(checks, 1);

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
}

}  // namespace
}  // namespace ostvald::platform

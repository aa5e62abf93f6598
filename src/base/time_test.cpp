/*
 * Checks the zero time, RFC 3339 reading and writing, arithmetic around 1970, local-time
 * conversion and the replaceable clock. The last two change process-wide state, the TZ variable
 * and the installed clock, and undo it through scoped objects.
 */
#include "base/time.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ostvald::base {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// The text may change form, with a shorter fraction or UTC in place of an offset, but the instant
// must survive a second reading. Cases cover a leap day, an offset that crosses the year's end and
// a time just before 1970.
TEST(Time, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-16T07:51:37Z", "2026-12-16T07:51:37Z"},
      {"2026-12-16T07:51:37.500Z", "2026-12-16T07:51:37.5Z"},
      {"2026-12-16T07:51:37.123456789Z", "2026-12-16T07:51:37.123456789Z"},
      {"2026-12-16T02:00:00+02:00", "2026-12-16T00:00:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRfc3339Nano(*t), c.out);
    auto again = ParseRfc3339(FormatRfc3339Nano(*t));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

// Covers, among others, a space in place of T, month 13, 29 February in a common year, a missing
// zone, a dot without digits, hour 24 and an offset without its colon.
TEST(Time, RejectsMalformedText) {
  for (const char* bad : {"", "2026-12-16", "2026-12-16 07:51:37Z", "2026-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-12-16T07:51:37", "2026-12-16T07:51:37.Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T07:51:37+0200"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(Time, MillisAndArithmetic) {
  Time t = Time::FromUnixMilli(-1);
  EXPECT_EQ(t.UnixSeconds(), -1);
  // One millisecond before 1970 is held as second -1 plus 999 milliseconds. Adding two makes
  // 1001000000 nanoseconds, which carry into second 0 and leave one millisecond.
  EXPECT_EQ(t.Nanos(), 999000000);
  EXPECT_EQ(t.UnixMilli(), -1);
  Time u = t.Add(std::chrono::milliseconds(2));
  EXPECT_EQ(u.UnixMilli(), 1);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(2));
  EXPECT_EQ(CivilFromDays(DaysFromCivil({2026, 12, 16})), (CivilDate{2026, 12, 16}));
}

// The process's time zone set by TZ for a test, in the form both C runtimes read ("XXX-2"
// is two hours east of UTC, no daylight saving); the old setting comes back after.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The old value is copied because the pointer from getenv may not survive the change that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedZone() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  static void Set(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");
    // The C runtime caches the zone, so it must be told to read TZ again after each change.
    _tzset();
#else
    tz ? ::setenv("TZ", tz, 1) : ::unsetenv("TZ");
    ::tzset();
#endif
  }
  std::optional<std::string> old_;
};

TEST(Time, LocalTimeHasTheZonesFieldsAndOffset) {
  struct Case {
    const char* tz;
    long offset;
    // `mon` counts from 0 as std::tm does, so 0 is January and 11 December, while `year` is the
    // full year.
    int year, mon, mday, hour, min;
  } cases[] = {
      {"XXX-2", 7200, 2026, 0, 1, 0, 30},         // east of UTC: already the next day
      {"XXX5", -18000, 2025, 11, 31, 17, 30},     // west of UTC
      {"XXX-5:30", 19800, 2026, 0, 1, 4, 0},      // half-hour zones keep their minutes
      {"UTC0", 0, 2025, 11, 31, 22, 30},
  };
  const Time t = Time::FromUnix(1767220200);  // 2025-12-31T22:30:00Z
  for (const Case& c : cases) {
    // Lives for one turn of the loop, so the conversion below runs under this zone and the old one
    // is back before the next case.
    ScopedZone zone(c.tz);
    const auto local = ToLocalTime(t);
    ASSERT_TRUE(local) << c.tz;
    EXPECT_EQ(local->utc_offset_seconds, c.offset) << c.tz;
    EXPECT_EQ(local->fields.tm_year + 1900, c.year) << c.tz;
    EXPECT_EQ(local->fields.tm_mon, c.mon) << c.tz;
    EXPECT_EQ(local->fields.tm_mday, c.mday) << c.tz;
    EXPECT_EQ(local->fields.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(local->fields.tm_min, c.min) << c.tz;
  }
}

TEST(Time, InjectableClock) {
  testsupport::FakeClock fake(Time::FromUnix(1700000000));
  {
    ScopedClock scope(&fake);
    EXPECT_EQ(Now().UnixSeconds(), 1700000000);
  }
  // With the scope gone the system clock answers again; the check needs the machine's date to be
  // later than the fake instant.
  EXPECT_GT(Now().UnixSeconds(), 1700000000);
}

}  // namespace
}  // namespace ostvald::base

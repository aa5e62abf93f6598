// A point in time that can also be "never set": the zero time, the first instant of year 1
// in UTC, which 64-bit nanoseconds since 1970 cannot hold. Seconds and nanoseconds are
// therefore kept apart. Written as RFC 3339 in UTC with up to nine fractional digits.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::base {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(CivilDate d);
CivilDate CivilFromDays(int64_t days);

class Time {
 public:
  // Seconds from 1970-01-01 to 0001-01-01.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;  // the zero time
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMilli(int64_t millis);
  static Time FromUnixNano(int64_t nanos);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time FromCivil(CivilDate date, int hour = 0, int minute = 0, int second = 0, int nanos = 0);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }  // 0..999999999
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  // Nanoseconds since 1970; only meaningful for years 1678..2261.
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(Time earlier) const;
  Time Truncate(std::chrono::seconds unit) const;

  CivilDate Date() const;          // UTC date
  int SecondOfDay() const;         // UTC, 0..86399

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

// "2026-12-16T07:51:37.5Z": UTC, fractional digits only as needed (up to nine).
std::string FormatRfc3339Nano(Time t);
// "2026-12-16T07:51:37Z": UTC, whole seconds.
std::string FormatRfc3339(Time t);
// Reads RFC 3339 with or without fractional seconds and with "Z" or a numeric offset.
Result<Time> ParseRfc3339(std::string_view text);

// A time as this machine's clock shows it: the civil fields in its time zone (daylight saving
// included) and that zone's offset from UTC at the time, in seconds east.
struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;
};
// Nothing when the system cannot convert `t` (out of its range). The one place where the
// system's local-time conversion is called.
std::optional<LocalTime> ToLocalTime(Time t);

// The one injectable source of "now". Production code calls Now(); tests install a
// clock of their own with ScopedClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

Time Now();

class ScopedClock {
 public:
  explicit ScopedClock(const Clock* clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace ostvald::base

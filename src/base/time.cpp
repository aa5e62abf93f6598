/*
 * Turns instants into UTC calendar fields and RFC 3339 text and back, using floor division so that
 * times before 1970 follow the same path as later ones. The factories all end in FromUnix, which
 * brings the nanoseconds into 0..999999999; comparison, Sub and formatting rely on that. Parsing
 * checks the fields before any day arithmetic and subtracts the zone offset last. Now() reads a
 * process-wide clock pointer that ScopedClock swaps and puts back, so nested scopes must end in
 * reverse order.
 */
#include "base/time.h"

#include <atomic>
#include <cstdio>

#include "base/floor_div.h"
#include "base/text.h"

namespace ostvald::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Checks nothing itself: callers pass two or four bytes that AllDigits has accepted, so the int
// cannot overflow.
int ParseFixed(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// `m` must be 1..12, since it indexes the table. By the leap rule 2000 has a 29 February and 1900
// has not.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::atomic<const Clock*> g_clock{nullptr};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
};

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(CivilDate d) {
  // Years run from March here, so January and February count to the year before and the leap day
  // falls at the year's end.
  const int64_t y = d.year - (d.month <= 2);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (d.month + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 31 for April
  // (mp 1), 61 for May (mp 2).
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. The era's last day, 146096, becomes 145999
  // and so stays in year 399 instead of spilling into year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  // Back to years that begin in January: months 1 and 2 belong to the next calendar year.
  return {yoe + era * 400 + (m <= 2), m, d};
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  t.sec_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  // The remainder is never negative: FromUnix(0, -1) gives second -1 with 999999999 nanoseconds.
  t.nsec_ = int32_t(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Time Time::FromUnixMilli(int64_t millis) {
  // Whole seconds are split off first, so only a remainder of 0..999 is scaled to nanoseconds and
  // distant dates do not overflow.
  return FromUnix(FloorDiv(millis, 1000), (millis - FloorDiv(millis, 1000) * 1000) * 1000000);
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::FromCivil(CivilDate date, int hour, int minute, int second, int nanos) {
  return FromUnix(DaysFromCivil(date) * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

// The sum may be negative or exceed a second; FromUnix carries it into the seconds.
Time Time::Add(std::chrono::nanoseconds d) const { return FromUnix(sec_, int64_t(nsec_) + d.count()); }

std::chrono::nanoseconds Time::Sub(Time earlier) const {
  // The two times must lie within about 292 years of each other, the span that 64-bit nanoseconds
  // hold.
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * kNanosPerSecond + (nsec_ - earlier.nsec_));
}

Time Time::Truncate(std::chrono::seconds unit) const {
  const int64_t u = unit.count();
  if (u <= 0) return *this;
  // Rounds towards the past and drops the nanoseconds: second -1 with a unit of 60 becomes -60.
  return FromUnix(FloorDiv(sec_, u) * u);
}

CivilDate Time::Date() const { return CivilFromDays(FloorDiv(sec_, 86400)); }

int Time::SecondOfDay() const { return int(sec_ - FloorDiv(sec_, 86400) * 86400); }

std::string FormatRfc3339Nano(Time t) {
  std::string out = FormatRfc3339(t);
  if (t.Nanos() == 0) return out;
  char frac[11];
  std::snprintf(frac, sizeof frac, ".%09d", t.Nanos());
  std::string_view f(frac);
  while (f.back() == '0') f.remove_suffix(1);
  // The fraction goes in before the closing Z: 500000000 nanoseconds print as ".500000000" and are
  // cut to ".5". The early return for zero guarantees a digit at which the cutting stops.
  out.insert(out.size() - 1, f);
  return out;
}

std::string FormatRfc3339(Time t) {
  const CivilDate d = t.Date();
  const int s = t.SecondOfDay();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(d.year),
                d.month, d.day, s / 3600, s / 60 % 60, s % 60);
  return buf;
}

Result<Time> ParseRfc3339(std::string_view text) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: invalid syntax", text); };
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (text.size() < 20) return bad();
  // The length check comes first because these fixed positions are read without further tests.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return bad();
  const auto year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2),
             hour = text.substr(11, 2), minute = text.substr(14, 2), second = text.substr(17, 2);
  for (auto part : {year, month, day, hour, minute, second})
    if (!AllDigits(part)) return bad();
  CivilDate date{ParseFixed(year), unsigned(ParseFixed(month)), unsigned(ParseFixed(day))};
  const int h = ParseFixed(hour), mi = ParseFixed(minute), s = ParseFixed(second);
  // The month must be tested before DaysInMonth uses it as an index, so the order of these
  // conditions matters.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > DaysInMonth(date.year, date.month) ||
      h > 23 || mi > 59 || s > 59)
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const auto digits = text.substr(pos + 1, end - pos - 1);
    if (digits.empty()) return bad();
    int64_t scale = 100000000;
    // The first digit is worth 100000000 nanoseconds. Digits after the ninth are accepted but
    // dropped, not rounded.
    for (size_t i = 0; i < digits.size() && i < 9; ++i, scale /= 10) nanos += (digits[i] - '0') * scale;
    pos = end;
  }
  if (pos >= text.size()) return bad();
  int64_t offset = 0;
  const auto zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             AllDigits(zone.substr(1, 2)) && AllDigits(zone.substr(4, 2))) {
    const int oh = ParseFixed(zone.substr(1, 2)), om = ParseFixed(zone.substr(4, 2));
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The fields are local to the written zone, hence the subtraction: 02:00 at +02:00 is 00:00 UTC.
  return Time::FromUnix(DaysFromCivil(date) * 86400 + h * 3600 + mi * 60 + s - offset, nanos);
}

Time Now() {
  static const SystemClock kSystem;
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return (c ? c : &kSystem)->Now();
}

// Only the pointer is held, so the clock must outlive the scope. A null pointer selects the system
// clock.
ScopedClock::ScopedClock(const Clock* clock) : previous_(g_clock.exchange(clock)) {}
ScopedClock::~ScopedClock() { g_clock.store(previous_); }

}  // namespace ostvald::base

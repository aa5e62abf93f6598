/*
 * Turns a time into text in the machine's local zone. Each formatter gets its calendar fields from
 * LocalFields and picks its own fallback when the system cannot convert the time.
 */
#include "companion/local_time.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace ostvald::companion {
namespace {

std::optional<struct tm> LocalFields(base::Time t) {
  const time_t secs = time_t(t.UnixSeconds());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return std::nullopt;
  return local;
}

}  // namespace

std::string FormatLocalRfc3339(base::Time t) {
  const auto local = LocalFields(t);
  if (!local) return base::FormatRfc3339(t);
  const long offset = local->tm_gmtoff;
  // The sign is taken off before the division so that hours and minutes do not each carry a minus:
  // an offset of -12600 s becomes 210 minutes and is written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local->tm_year + 1900, local->tm_mon + 1,
                     local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec, offset < 0 ? '-' : '+',
                     minutes / 60, minutes % 60);
}

std::string FormatLocalClock(base::Time t) {
  const auto local = LocalFields(t);
  if (!local) return base::FormatRfc3339(t);
  return fmt::format("{:02}:{:02}:{:02}", local->tm_hour, local->tm_min, local->tm_sec);
}

std::string FormatLocalDateTime(base::Time t) {
  const auto local = LocalFields(t);
  if (!local) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                     local->tm_hour, local->tm_min, local->tm_sec);
}

}  // namespace ostvald::companion

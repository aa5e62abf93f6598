#include "companion/local_time.h"

#include <optional>

#include <fmt/format.h>

namespace ostvald::companion {
namespace {

std::optional<base::LocalTime> LocalFields(base::Time t) { return base::ToLocalTime(t); }

}  // namespace

std::string FormatLocalRfc3339(base::Time t) {
  const auto converted = LocalFields(t);
  if (!converted) return base::FormatRfc3339(t);
  const std::tm* local = &converted->fields;
  const long offset = converted->utc_offset_seconds;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local->tm_year + 1900, local->tm_mon + 1,
                     local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec, offset < 0 ? '-' : '+',
                     minutes / 60, minutes % 60);
}

std::string FormatLocalClock(base::Time t) {
  const auto converted = LocalFields(t);
  if (!converted) return base::FormatRfc3339(t);
  const std::tm* local = &converted->fields;
  return fmt::format("{:02}:{:02}:{:02}", local->tm_hour, local->tm_min, local->tm_sec);
}

std::string FormatLocalDateTime(base::Time t) {
  const auto converted = LocalFields(t);
  if (!converted) return {};
  const std::tm* local = &converted->fields;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                     local->tm_hour, local->tm_min, local->tm_sec);
}

}  // namespace ostvald::companion

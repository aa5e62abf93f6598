// Times written for people on this machine, in its local time zone. The one place that asks
// the system for the local time.
#pragma once

#include <string>

#include "base/time.h"

namespace ostvald::companion {

// Local time with its offset, whole seconds ("2026-03-01T14:05:09+01:00"); RFC 3339 in UTC
// when the local time cannot be read.
std::string FormatLocalRfc3339(base::Time t);
// The local time of day, "14:05:09"; RFC 3339 in UTC when the local time cannot be read.
std::string FormatLocalClock(base::Time t);
// The local date and time as spreadsheets read it, "2026-03-01 14:05:09"; empty when the
// local time cannot be read.
std::string FormatLocalDateTime(base::Time t);

}  // namespace ostvald::companion

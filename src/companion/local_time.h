// Times written for people on this machine: local time with its offset, whole seconds
// ("2026-03-01T14:05:09+01:00").
#pragma once

#include <string>

#include "base/time.h"

namespace ostvald::companion {

std::string FormatLocalRfc3339(base::Time t);
// The local time of day, "14:05:09".
std::string FormatLocalClock(base::Time t);

}  // namespace ostvald::companion

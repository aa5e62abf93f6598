// Integer division that rounds toward negative infinity, as calendars need it: day -1 is the
// day before 1970-01-01, not day 0.
#pragma once

#include <cstdint>

namespace ostvald::base {

constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace ostvald::base

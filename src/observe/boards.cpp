/*
 * Erases from the map's front, where the YYYY-MM-DD keys put the oldest week.
 */
#include "observe/boards.h"

namespace ostvald::observe {

void TrimDonationWeeks(DonationWeekMap* weeks) {
  while (weeks->size() > kMaxDonationWeeks) weeks->erase(weeks->begin());
}

}  // namespace ostvald::observe

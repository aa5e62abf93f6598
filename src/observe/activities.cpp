/*
 * Scans the slots in order and stops at the first match; the period is written before the search,
 * whatever it finds.
 */
#include "observe/activities.h"

namespace ostvald::observe {

void ApplyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at) {
  *period = matchup.battle_period;
  for (const CanyonTimeSlot& slot : slots) {
    if (slot.period == matchup.battle_period) {
      *open_at = slot.start_at;
      return;
    }
  }
}

}  // namespace ostvald::observe

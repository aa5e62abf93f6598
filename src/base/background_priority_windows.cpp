#include "base/background_priority.h"

namespace ostvald::base {

// Windows runs the ready thread of the highest priority: a thread below normal that holds the
// store while the game keeps every core busy could keep the page waiting for seconds, until
// the system lifts a starved thread. The work runs at the normal priority here.
void RunBelowNormalPriority(const std::function<void()>& work) { work(); }

}  // namespace ostvald::base

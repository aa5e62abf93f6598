// Work the officer does not wait for, such as decoding a season of stored lines after the
// companion starts, runs below normal priority: on a busy machine it gives way to the browser
// showing the page and to the game itself.
#pragma once

#include <functional>

namespace ostvald::base {

// Runs `work` below normal priority (on Linux, on a thread of its own) and returns once it
// ended. A system that refuses the lower priority runs it at the normal one, and so does
// Windows, whose strict priorities could starve it while it holds the store.
void RunBelowNormalPriority(const std::function<void()>& work);

}  // namespace ostvald::base

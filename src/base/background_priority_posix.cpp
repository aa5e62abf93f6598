#include "base/background_priority.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostvald::base {

// Linux shares the processor by weight, so a thread 10 nice steps down (a tenth of a normal one's
// share when they compete) still runs, and gives the store back when asked within
// milliseconds. The thread is a new one because an unprivileged thread cannot take its
// priority back up; a nice value set for a thread id applies to that thread alone.
void RunBelowNormalPriority(const std::function<void()>& work) {
  std::thread([&work] {
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(current + 10, 19));
    work();
  }).join();
}

}  // namespace ostvald::base

// What the single-instance check may learn about another process: whether it still runs,
// when it started, whether it runs this very program, and how to end it. A process id alone
// proves nothing (ids are reused), so a caller that is about to end a process asks all of
// these first.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/time.h"

namespace ostvald::platform {

int OwnProcessId();

// True while the process exists and has not exited; false for ids <= 0.
bool ProcessAlive(int pid);

// When the process started, to about a second.
base::Result<base::Time> ProcessStartTime(int pid);

// True only when the process is known to run the same executable file as this process;
// false when that cannot be read (another user's process, a process that is gone).
bool RunsThisProgram(int pid);

// Asks the process to end, and ends it by force when it is still there after `grace`.
// "invalid pid" for ids <= 0; succeeds when the process is gone.
base::Status TerminateProcess(int pid, std::chrono::milliseconds grace = std::chrono::milliseconds(500));

}  // namespace ostvald::platform

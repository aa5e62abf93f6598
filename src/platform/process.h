// Facts about the other processes on this machine that the capture needs: is the game
// running, which remote TCP ports its established connections use, how many companion
// processes run, and how process-check errors are shown to the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/expiring_value.h"

namespace ostvald::platform {

// The game client's image name.
inline constexpr std::string_view kGameImage = "Ostvald.exe";

// Nothing when the game is not running; "Close Ostvald completely before starting capture."
// when it is; "could not confirm Ostvald is closed: <cause>" when the check failed.
base::Status RequireOstvaldClosed();

// The answer of the last check while it is younger than 1.5 s, else a fresh check.
base::Result<bool> GameRunningCached();
// A fresh check: the process table first, the process-listing command when that fails.
base::Result<bool> GameRunningUncached();

// The remote ports of the game's established TCP connections, distinct and ascending;
// connections on the loopback interface do not count.
base::Result<std::vector<uint16_t>> OstvaldRemotePorts();

// Processes whose name, lower-cased, contains "companion" (but not "companion-diag") or
// "quorvan"; 0 when the process table cannot be read.
int CompanionProcessCount();

// The error text cut to 160 bytes (followed by "…"), or the out-of-memory notice; empty
// for no error.
std::string SanitizeProcErr(const base::Error* err);
// The process check could not run for want of memory: on Windows tasklist ended with the
// commitment-limit status 0xC000012D, on Linux ps failed to start with ENOMEM or EAGAIN.
inline constexpr base::ErrorKind kOutOfMemory{"out of memory"};
// Whether the process check failed with kOutOfMemory. Such a failure passes; the capture
// keeps running.
bool ErrLooksOutOfMemory(const base::Error* err);

// The game-check cache: one check at a time, its answer and error reused for `lifetime`.
class GameCheckCache : public base::ExpiringValue<base::Result<bool>> {
 public:
  explicit GameCheckCache(std::function<base::Result<bool>()> check,
                          std::function<Clock::time_point()> now = Clock::now,
                          Clock::duration lifetime = std::chrono::milliseconds(1500))
      : ExpiringValue(std::move(check), lifetime, std::move(now)) {}
};

}  // namespace ostvald::platform

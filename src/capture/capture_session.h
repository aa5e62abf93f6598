// One capture session, from "game closed" to "capture complete": open the default adapter
// with a filter on the game's ports, wait for the game, follow its connections (widening the
// filter), wait for it to exit or for the user to stop, then close the capture, check and
// enrol the observed login, decode the raw capture into observations and delete it.
//
// The host facilities it relies on (game process checks, ports, adapter, the capture itself,
// the identity probe and the finalisation) come in as hooks, so the session's states,
// messages, time-outs and raw-file rules can be exercised without a game or a driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "observe/observation.h"

namespace ostvald::capture {

// The capture's one-slot queue of filter texts: a newer filter replaces one not yet taken.
class filterMailbox {
 public:
  // Replaces any unread filter; returns true (the slot can always take it).
  bool Put(std::string filter);
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> slot_;
};

struct captureTimings {
  std::chrono::milliseconds readyTimeout{45000};
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds identityProbe{2000};
  std::chrono::milliseconds exitTimeout{8000};
  std::chrono::milliseconds removeRetry{200};
  int removeAttempts = 10;
  int warnEvery = 15;  // failed process checks while the game runs
};

struct captureHooks {
  std::function<base::Status()> requireOstvaldClosed;
  std::function<base::Result<std::string>()> defaultNpcapDevice;
  std::function<base::Result<bool>()> gameRunningCached;
  std::function<base::Result<std::vector<uint16_t>>()> ostvaldRemotePorts;
  std::function<std::string(const std::vector<uint16_t>&)> captureFilterFor;
  std::function<std::string(const base::Error&)> sanitizeProcErr;
  // Runs until ctx is cancelled; calls onReady once the adapter is open, the filter
  // installed and the file header written.
  std::function<base::Status(const base::Context& ctx, const std::string& device, const std::string& filter,
                             const std::string& output, filterMailbox* updates, std::function<void()> onReady)>
      captureWithReady;
  std::function<base::Result<observe::Identity>(const std::string& raw, const std::string& expectedServer,
                                                const std::string& expectedAllianceTag)>
      probeObserverIdentity;
  std::function<base::Status(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expectedServer,
                             const std::string& expectedTag)>
      finalizeCapture;
  captureTimings timings;
};

struct captureRequest {
  std::string out;     // per-session JSONL for the finalisation
  std::string rawDir;  // directory of the raw capture
  std::string uid;     // allowed account; empty: whoever logs in is enrolled through identityReady
  std::string alliance;
  std::string expectedServer;
  std::string expectedAllianceTag;
  bool keepRaw = false;
  std::function<void(const std::string&)> logf;  // required
  std::function<void(const std::string&)> rawReady;
  std::function<base::Status(const observe::Identity&)> identityReady;
  std::function<void(const std::string&)> beforeFinalize;
};

base::Status captureWithContext(const base::Context& ctx, const captureRequest& req, const captureHooks& hooks);

// "ostvald-20250102T030405Z.pcap" for a start at 2025-01-02T03:04:05Z.
std::string rawCaptureName(base::Time start);

// Deletes the file; an absent file is success. Retries a failed deletion (up to
// `attempts` times, `retry` apart) and then returns the last error.
base::Status removeSensitiveRaw(const std::string& path, int attempts = 10,
                                std::chrono::milliseconds retry = std::chrono::milliseconds(200));

}  // namespace ostvald::capture

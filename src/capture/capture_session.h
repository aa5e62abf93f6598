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
#include "base/latest_value.h"
#include "base/time.h"
#include "observe/observation.h"

namespace ostvald::capture {

// The capture's filter texts: a newer filter replaces one not yet taken. The same type the
// capture library polls, so the session's filters reach it without a copy in between.
using FilterMailbox = base::LatestValue<std::string>;

struct CaptureTimings {
  std::chrono::milliseconds ready_timeout{45000};
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds identity_probe{2000};
  std::chrono::milliseconds exit_timeout{8000};
  std::chrono::milliseconds remove_retry{200};
  int remove_attempts = 10;
  int warn_every = 15;  // failed process checks while the game runs
};

struct CaptureHooks {
  std::function<base::Status()> require_ostvald_closed;
  std::function<base::Result<std::string>()> default_npcap_device;
  std::function<base::Result<bool>()> game_running_cached;
  std::function<base::Result<std::vector<uint16_t>>()> ostvald_remote_ports;
  std::function<std::string(const std::vector<uint16_t>&)> capture_filter_for;
  std::function<std::string(const base::Error&)> sanitize_proc_err;
  // Runs until ctx is cancelled; calls onReady once the adapter is open, the filter
  // installed and the file header written.
  std::function<base::Status(const base::Context& ctx, const std::string& device, const std::string& filter,
                             const std::string& output, FilterMailbox* updates, std::function<void()> on_ready)>
      capture_with_ready;
  std::function<base::Result<observe::Identity>(const std::string& raw, const std::string& expected_server,
                                                const std::string& expected_alliance_tag)>
      probe_observer_identity;
  std::function<base::Status(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expected_server,
                             const std::string& expected_tag)>
      finalize_capture;
  CaptureTimings timings;
};

struct CaptureRequest {
  std::string out;     // per-session JSONL for the finalisation
  std::string raw_dir;  // directory of the raw capture
  std::string uid;     // allowed account; empty: whoever logs in is enrolled through identityReady
  std::string alliance;
  std::string expected_server;
  std::string expected_alliance_tag;
  bool keep_raw = false;
  std::function<void(const std::string&)> logf;  // required
  std::function<void(const std::string&)> raw_ready;
  std::function<base::Status(const observe::Identity&)> identity_ready;
  std::function<void(const std::string&)> before_finalize;
};

base::Status CaptureWithContext(const base::Context& ctx, const CaptureRequest& req, const CaptureHooks& hooks);

// "ostvald-20250102T030405Z.pcap" for a start at 2025-01-02T03:04:05Z.
std::string RawCaptureName(base::Time start);

// Deletes the file; an absent file is success. Retries a failed deletion (up to
// `attempts` times, `retry` apart) and then returns the last error.
base::Status RemoveSensitiveRaw(const std::string& path, int attempts = 10,
                                std::chrono::milliseconds retry = std::chrono::milliseconds(200));

}  // namespace ostvald::capture

// The capture area: START, STOP and the capture device endpoints, the capture task that runs
// one capture session per START, the live decoder beside it, and the game-process check. It
// owns the capture's state and its lock, and the cached device listing. It reaches the
// account only through the callbacks in Account and says what it does through PageNotices.
//
// Lock order: mu_ guards state_ only. No call to the account, the notices, the status area or
// the background runner is made while it is held, so the areas never wait on each other.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/expiring_value.h"
#include "base/time.h"
#include "capture/capture_session.h"
#include "capture/live_session.h"
#include "companion/capture/capture_device_choice.h"
#include "companion/http/http_message.h"
#include "companion/status/page_notices.h"
#include "companion/status/status_area.h"
#include "observe/observation.h"
#include "syncclient/client.h"

namespace ostvald::companion {

// What the host says of the game: "Running", "Not Running", or "Unknown" with the check's error.
struct GameCheck {
  std::string label;
  std::string error;
  bool running = false;
};

// The capture as the page shows it.
struct CaptureView {
  bool active = false;
  bool capture_ready = false;
  bool stopping = false;
  std::string phase;
  std::string raw_path;
  base::Time started_at;
  capture::TickDiag live_diag;
};

struct CaptureRun;

class CaptureArea {
 public:
  // What a capture needs of the account. Each is called with none of this area's locks held.
  struct Account {
    // The officer a capture runs for, with the access token renewed if need be; the refusal
    // to show otherwise.
    std::function<base::Result<syncclient::AuthorizedUser>(const base::Context&)> officer;
    // Enrols the game account the capture has seen log in.
    std::function<base::Status(const base::Context&, const observe::Identity&)> enroll;
    // The signed-in user as it stands (after an enrolment, with its observer).
    std::function<syncclient::AuthorizedUser()> user;
    // A capture ended well: the account may sync what it stored.
    std::function<void()> captured;
  };

  struct Hooks {
    std::filesystem::path data_dir;
    // The host's capture facilities; SystemCaptureHooks() when empty. START replaces the
    // adapter hook with the companion's own choice (capture_device_choice.h).
    std::optional<capture::CaptureHooks> capture_hooks;
    std::function<bool()> npcap_available;
    // The cached game-process check; the system's when empty.
    std::function<base::Result<bool>()> game_running;
    // Runs a task on a background thread the companion joins at exit.
    std::function<void(std::function<void(std::stop_token)>)> run_in_background;
    Account account;
  };

  CaptureArea(Hooks hooks, PageNotices& notices, StatusArea& status);
  CaptureArea(const CaptureArea&) = delete;
  CaptureArea& operator=(const CaptureArea&) = delete;

  void ApiStart(const HttpRequest& req, HttpResponse& res);
  void ApiStop(const HttpRequest& req, HttpResponse& res);
  void ApiCaptureDevice(const HttpRequest& req, HttpResponse& res);

  // Close App: asks a running capture to stop and finalise. Returns a context that ends
  // when the capture task has ended, or nothing when no capture ever ran.
  std::optional<base::Context> BeginClose();
  // Sign-out: a running capture is cancelled.
  void CancelCapture();

  CaptureView View() const;
  GameCheck CheckGame() const;
  // The capture devices with the one in use, from a listing shared for a couple of seconds.
  CaptureDevices Devices() { return capture_devices_.Get(); }

  // Finalises raw captures that a killed or crashed companion left in the account
  // directories, then deletes them; run before serving. Reports each on `log`.
  void FinalizeLeftoverCaptures(const std::function<void(const std::string&)>& log);

 private:
  // What the page sees, and the handles of the running capture.
  struct State : CaptureView {
    std::function<void()> cancel;               // cancels the running capture session
    std::optional<base::Context> session_done;  // ends when the capture task has ended
    bool decode_started = false;                // the live decoder ran for this capture
    std::function<void()> live_cancel;       // stops the live decoder
    std::optional<base::Context> live_done;  // ends when the live decoder has ended
  };

  capture::CaptureHooks HostHooks() const;
  void SetPhase(std::string text);
  void RunCaptureTask(std::shared_ptr<CaptureRun> run);
  void StopLiveDecodeOnce(CaptureRun& run);
  capture::CaptureRequest CaptureRequestFor(std::shared_ptr<CaptureRun> run, const std::string& out);
  void FinishCaptureRun(CaptureRun& run, const base::Status& result);
  void StartLiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                       const syncclient::Observer& observer);
  void LiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                  const syncclient::Observer& observer);

  const Hooks hooks_;
  PageNotices& notices_;
  StatusArea& status_;
  mutable std::mutex mu_;  // guards state_
  State state_;
  // The capture library's device scan takes milliseconds; status polls share one listing for
  // a couple of seconds, and saving a device choice starts a new one.
  base::ExpiringValue<CaptureDevices> capture_devices_;
};

}  // namespace ostvald::companion

// The companion application: one object for the life of the process that owns the state
// every handler and background task shares, the route table, and the server. Handlers are
// methods; each copies what it needs from the state under `mu_` and works outside it.
//
// A new endpoint is a method here and one line in BuildRoutes(); new shared state is a field
// of CompanionState.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/expiring_value.h"
#include "base/time.h"
#include "capture/capture_session.h"
#include "capture/live_session.h"
#include "companion/account/renewal_backoff.h"
#include "companion/capture_device_choice.h"
#include "companion/guide.h"
#include "companion/status/status_area.h"
#include "companion/status/status_document.h"
#include "companion/http/http_message.h"
#include "companion/http/loopback_server.h"
#include "companion/service/service_area.h"
#include "companion/service/update_check.h"
#include "observe/observation.h"
#include "syncclient/client.h"
#include "syncclient/uploads.h"

namespace ostvald::storage {
class Store;
}

namespace ostvald::companion {

inline constexpr std::string_view kAppName = "QUORVAN Companion";
inline constexpr std::string_view kMode = "Local Testing";
// The answer of a store search while a capture holds the store.
inline constexpr std::string_view kStoreBusyText = "capture is writing; try Reload in a moment";
inline constexpr std::string_view kSignInMessage = "Sign in with a verified R4/R5 QUORVAN account to continue.";

// Everything the handlers share. Guarded by CompanionApp::mu_.
struct CompanionState {
  // The capture (filled by the capture endpoints).
  bool active = false;
  bool capture_ready = false;
  bool stopping = false;
  std::string capture_phase;
  std::string message;
  // The message the live loop showed for a failed tick, until a good tick clears it.
  std::string live_issue_message;
  std::string last_error;
  std::string raw_path;
  base::Time started_at;
  std::function<void()> cancel;                  // cancels the running capture session
  std::optional<base::Context> session_done;     // ends when the capture task has ended
  bool decode_started = false;                   // the live decoder ran for this capture
  capture::TickDiag live_diag;
  std::function<void()> live_cancel;             // stops the live decoder
  std::optional<base::Context> live_done;        // ends when the live decoder has ended

  // The account (filled by the sign-in endpoints).
  std::string remote_token;   // access token
  std::string refresh_token;  // device session
  syncclient::AuthorizedUser remote_user;
  base::Time access_until;
  // The lifetime the service gave the access token; zero when unknown (a restored or
  // adopted session).
  std::chrono::nanoseconds access_lifetime{0};
  base::Time session_until;  // zero when unknown
  // After a failed renewal the next one waits (5 s doubling to 5 min); shown as an outage.
  RenewalBackoff renewal;
  bool auto_sync = false;
  std::string last_sync;
  std::optional<base::Context> login_cancel;  // the running device-login poll

  GuideProgress guide;
};

// Whether the state's account may use the companion (the status document's "loggedIn"):
// an officer (R4, R5 or admin) with a valid access token or device session.
bool IsOfficer(const syncclient::AuthorizedUser& user);
bool AccessValid(const CompanionState& s, base::Time now);
// An officer's access token that need not be renewed yet: more than 30 s left, or more than
// half its lifetime when the service grants it for less than a minute, so that a
// short-lived token is used before it is renewed.
bool AccessFresh(const CompanionState& s, base::Time now);
bool SignedIn(const CompanionState& s, base::Time now);

struct CompanionConfig {
  std::filesystem::path data_dir;
  std::string token;       // the session token
  std::string api_origin;  // as ApiOrigin() gives it
  syncclient::ClientOptions client_options;  // for a test service with its own certificate
  // Opens a URL for the user (the browser, or "Open <url>" on standard output).
  std::function<base::Status(const std::string&)> open_url;
  // Whether the packet-capture library can be loaded.
  std::function<bool()> npcap_available;
  UpdateChecker::FetchFn fetch = Fetch;
  ServerLimits limits;
  // The host's capture facilities; SystemCaptureHooks() when empty. The companion replaces
  // the adapter hook with its own choice (capture_device_choice.h).
  std::optional<capture::CaptureHooks> capture_hooks;
  // The cached game-process check and the number of companion processes; the system's
  // checks when empty.
  std::function<base::Result<bool>()> game_running;
  std::function<int()> companion_instances;
  // The longest a request waits for the web service before it answers (starting a sign-in,
  // renewing the access token); a slow service is then told as such.
  std::chrono::milliseconds service_wait{10000};
};

struct CaptureRun;

// What the host says of the game: "Running", "Not Running", or "Unknown" with the check's error.
struct GameCheck {
  std::string label;
  std::string error;
  bool running = false;
};

class CompanionApp {
 public:
  // Reads the guide progress from the data root.
  explicit CompanionApp(CompanionConfig config);
  ~CompanionApp();
  CompanionApp(const CompanionApp&) = delete;
  CompanionApp& operator=(const CompanionApp&) = delete;

  // Listens on 127.0.0.1 with a port the system chooses.
  base::Status Listen();
  // "http://127.0.0.1:PORT/".
  std::string url() const;
  // Serves until Shutdown() or POST "/api/close"; starts the periodic update check.
  base::Status Serve();
  // Stops serving; running requests finish. Safe from any thread, also before Serve().
  void Shutdown();

  void SetMessage(std::string text);
  void SetSyncResult(std::string text);
  CompanionState StateCopy() const;

  // The account (account.cpp, sync.cpp).
  // Start-up: a refresh token saved in the credential store is renewed in the background.
  void RestoreSavedSession();
  // Succeeds when an officer's access token is valid for 30 more seconds, renewing it if need be.
  base::Status EnsureOfficer(const base::Context& ctx);
  // The signed-in officer's account folder for a protected route; otherwise answers the
  // refusal (401 for the officer rule, 403 for the folder) and returns nothing.
  std::optional<std::filesystem::path> OfficerAccountDirectory(const base::Context& ctx, HttpResponse& res);
  // For the page's reads that must never wait for a capture (logs, power history): the
  // signed-in account's folder, or nothing with a 401 or 400 answered.
  std::optional<std::filesystem::path> SignedInAccountDirectory(HttpResponse& res);
  // Runs `read` on the folder's store if no capture holds it: true when it ran, false when the
  // store was busy (the caller answers with kStoreBusyText), nothing with a 500 answered. The
  // status refresh holds the store for short units at a time: the read waits up to two
  // seconds for the next gap, as only a capture holds it longer.
  std::optional<bool> TryReadStore(const std::filesystem::path& dir, HttpResponse& res,
                                   const std::function<base::Status(storage::Store&)>& read);
  void ApplySession(const syncclient::TokenResult& result);
  void ClearRemoteSession(bool cancel_capture);
  // Enrols the observed game account; called when the capture has seen its login identity.
  base::Status EnrollObserver(const base::Context& ctx, const observe::Identity& identity);
  void SeedLocalIdentity(const syncclient::AuthorizedUser& user);
  base::Result<syncclient::UploadResult> SyncNow(const base::Context& ctx);
  // Starts a new capture season when the data root holds the season flag.
  void ApplyPendingSeasonReset(storage::Store& store);

  // Installs a verified sign-in (the account endpoints, and tests that need an officer).
  void AdoptSession(syncclient::AuthorizedUser user, std::string access_token, base::Time access_until,
                    std::string refresh_token, base::Time session_until);
  // Finalises raw captures that a killed or crashed companion left in the account
  // directories, then deletes them; run before serving. Reports each on `log`.
  void FinalizeLeftoverCaptures(const std::function<void(const std::string&)>& log);

  // Hooks the account engineer's code fills: the officer rule with token renewal, the
  // observer enrolment, the upload after a capture, and the season reset before a full
  // status reload. Unset hooks mean: the state's sign-in as it stands, enrolment refused,
  // no automatic sync, no season reset.
  std::function<base::Result<syncclient::AuthorizedUser>(const base::Context&)> ensure_officer_hook;
  std::function<base::Status(const base::Context&, const observe::Identity&)> enroll_observer_hook;
  std::function<base::Status(const base::Context&)> sync_now_hook;
  std::function<void(storage::Store&)> apply_pending_season_reset_hook;

 private:
  RouteTable BuildRoutes();
  void RunInBackground(std::function<void(std::stop_token)> task);

  void Page(const HttpRequest& req, HttpResponse& res);
  void ApiStatus(const HttpRequest& req, HttpResponse& res);
  void ApiClose(const HttpRequest& req, HttpResponse& res);
  // Capture control (capture_control.cpp, live_loop.cpp).
  void ApiStart(const HttpRequest& req, HttpResponse& res);
  void ApiStop(const HttpRequest& req, HttpResponse& res);
  void ApiCaptureDevice(const HttpRequest& req, HttpResponse& res);
  base::Result<syncclient::AuthorizedUser> EnsureOfficerForCapture(const base::Context& ctx);
  void RunCaptureTask(std::shared_ptr<struct CaptureRun> run);
  void StopLiveDecodeOnce(CaptureRun& run);
  capture::CaptureRequest CaptureRequestFor(std::shared_ptr<CaptureRun> run, const std::string& out);
  void FinishCaptureRun(CaptureRun& run, const base::Status& result);
  void StartLiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                       const syncclient::Observer& observer);
  void LiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                  const syncclient::Observer& observer);
  GameCheck CheckGame() const;
  // The status (status/status_endpoint.cpp): copies the capture, account and guide state the
  // document shows; returns the guide progress.
  GuideProgress CopyStatusState(StatusView& v, base::Time now) const;
  // Starts one background renewal when the access token needs one, the device session is
  // valid and no failure's wait runs (account.cpp).
  void RenewAccessInBackgroundIfDue(base::Time now);
  void ApiGuide(const HttpRequest& req, HttpResponse& res);
  void ApiLoginStart(const HttpRequest& req, HttpResponse& res);
  void ApiLogout(const HttpRequest& req, HttpResponse& res);
  void ApiSync(const HttpRequest& req, HttpResponse& res);
  void ApiAutoSync(const HttpRequest& req, HttpResponse& res);
  void ApiSeasonStart(const HttpRequest& req, HttpResponse& res);
  void ApiLogs(const HttpRequest& req, HttpResponse& res);
  void ApiPowerHistory(const HttpRequest& req, HttpResponse& res);
  void ApiTrends(const HttpRequest& req, HttpResponse& res);
  void ApiList(const HttpRequest& req, HttpResponse& res);
  void ApiExportCsv(const HttpRequest& req, HttpResponse& res);
  void PollDeviceLogin(base::Context ctx, syncclient::DeviceLogin login);
  base::Result<syncclient::UploadResult> SyncStore(const base::Context& ctx);
  // SafeMessage with the session's access and refresh tokens as they stand.
  std::string SessionSafeMessage(std::string_view text) const;

  bool SetupReady() const;

  const CompanionConfig config_;
  const syncclient::Client remote_;
  ServiceArea service_;
  std::unique_ptr<LoopbackServer> server_;

  std::mutex refresh_mu_;  // taken before mu_, held across a token renewal
  mutable std::mutex mu_;
  CompanionState state_;
  std::mutex token_renewal_;   // held by the one background token renewal; only try-locked
  // Listing the processes or the capture devices takes milliseconds (a walk over /proc, the
  // capture library's device scan); every status poll would pay it, so polls share a listing
  // for a couple of seconds. Saving a device choice starts a new listing.
  base::ExpiringValue<int> companion_instances_;
  base::ExpiringValue<CaptureDevices> capture_devices_;
  StatusArea status_;

  std::mutex tasks_mu_;
  // Background tasks with their end flags; ended ones are joined when the next starts, so a
  // long session's refreshes do not pile up unjoined threads.
  struct BackgroundTask {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::vector<BackgroundTask> tasks_;
};

}  // namespace ostvald::companion

// The account area: the device sign-in and sign-out, the officer rule with token renewal,
// enrolment of the observed game account, the uploads to the web service and the capture
// season. It owns the session (tokens, user, renewal backoff, auto-sync switch) and its lock.
//
// Locks, taken in this order and never while another area's lock is held:
//   refresh_mu_    held across one token renewal, so renewals are single-flight;
//   mu_            guards state_ for the span of a copy or an update, never across the network;
//   renewal_task_  held by the one background renewal, only try-locked.
// The notices, the capture (cancel_capture) and the background runner are called with mu_
// released.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "companion/account/renewal_backoff.h"
#include "companion/http/http_message.h"
#include "companion/status/page_notices.h"
#include "observe/observation.h"
#include "syncclient/client.h"
#include "syncclient/uploads.h"

namespace ostvald::storage {
class Store;
}

namespace ostvald::companion {

inline constexpr std::string_view kSignInMessage = "Sign in with a verified R4/R5 QUORVAN account to continue.";

// The session as it stands.
struct AccountState {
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
  std::optional<base::Context> login_cancel;  // the running device-login poll
};

// Whether the account may use the companion (the status document's "loggedIn"): an officer
// (R4, R5 or admin) with a valid access token or device session.
bool IsOfficer(const syncclient::AuthorizedUser& user);
bool AccessValid(const AccountState& s, base::Time now);
// An officer's access token that need not be renewed yet: more than 30 s left, or more than
// half its lifetime when the service grants it for less than a minute, so that a
// short-lived token is used before it is renewed.
bool AccessFresh(const AccountState& s, base::Time now);
bool SignedIn(const AccountState& s, base::Time now);

class AccountArea {
 public:
  struct Hooks {
    std::filesystem::path data_dir;
    std::string api_origin;  // as ApiOrigin() gives it
    syncclient::ClientOptions client_options;
    // Opens a URL for the user (the sign-in page).
    std::function<base::Status(const std::string&)> open_url;
    // The longest a request waits for the web service before it answers.
    std::chrono::milliseconds service_wait{10000};
    // Runs a task on a background thread the companion joins at exit.
    std::function<void(std::function<void(std::stop_token)>)> run_in_background;
    // Sign-out and a revoked session cancel a running capture.
    std::function<void()> cancel_capture;
  };

  AccountArea(Hooks hooks, PageNotices& notices);
  AccountArea(const AccountArea&) = delete;
  AccountArea& operator=(const AccountArea&) = delete;

  AccountState Copy() const;
  syncclient::AuthorizedUser User() const;

  // Start-up: a refresh token saved in the credential store is renewed in the background.
  void RestoreSavedSession();
  // Succeeds when an officer's access token is valid for 30 more seconds, renewing it if need be.
  base::Status EnsureOfficer(const base::Context& ctx);
  // EnsureOfficer, then the officer.
  base::Result<syncclient::AuthorizedUser> Officer(const base::Context& ctx);
  // Starts one background renewal when the access token needs one, the device session is
  // valid and no failure's wait runs.
  void RenewAccessInBackgroundIfDue(base::Time now);
  // The signed-in officer's account folder for a protected route; otherwise answers the
  // refusal (401 for the officer rule, 403 for the folder) and returns nothing.
  std::optional<std::filesystem::path> OfficerAccountDirectory(const base::Context& ctx, HttpResponse& res);
  // For the page's reads that must never wait for a capture (logs, power history): the
  // signed-in account's folder, or nothing with a 401 or 400 answered.
  std::optional<std::filesystem::path> SignedInAccountDirectory(HttpResponse& res);

  void ApplySession(const syncclient::TokenResult& result);
  // Installs a verified sign-in (tests that need an officer).
  void AdoptSession(syncclient::AuthorizedUser user, std::string access_token, base::Time access_until,
                    std::string refresh_token, base::Time session_until);
  void ClearRemoteSession(bool cancel_capture);
  // Enrols the observed game account; called when the capture has seen its login identity.
  base::Status EnrollObserver(const base::Context& ctx, const observe::Identity& identity);
  void SeedLocalIdentity(const syncclient::AuthorizedUser& user);

  base::Result<syncclient::UploadResult> SyncNow(const base::Context& ctx);
  // After a capture that ended well: the automatic sync, when it is on.
  void SyncAfterCapture();
  // Starts a new capture season when the data root holds the season flag.
  void ApplyPendingSeasonReset(storage::Store& store);
  // SafeMessage with the session's access and refresh tokens as they stand.
  std::string SessionSafeMessage(std::string_view text) const;

  void ApiLoginStart(const HttpRequest& req, HttpResponse& res);
  void ApiLogout(const HttpRequest& req, HttpResponse& res);
  void ApiSync(const HttpRequest& req, HttpResponse& res);
  void ApiAutoSync(const HttpRequest& req, HttpResponse& res);
  void ApiSeasonStart(const HttpRequest& req, HttpResponse& res);

 private:
  // The user's account folder; nothing, with `refusal_status` answered, when it has none.
  std::optional<std::filesystem::path> AccountFolder(const syncclient::AuthorizedUser& user, HttpResponse& res,
                                                     int refusal_status) const;
  void PollDeviceLogin(base::Context ctx, syncclient::DeviceLogin login);
  base::Result<syncclient::UploadResult> SyncStore(const base::Context& ctx);

  const Hooks hooks_;
  const syncclient::Client remote_;
  PageNotices& notices_;
  std::mutex refresh_mu_;  // held across one token renewal; taken before mu_
  mutable std::mutex mu_;  // guards state_
  AccountState state_;
  std::mutex renewal_task_;  // held by the one background token renewal; only try-locked
};

}  // namespace ostvald::companion

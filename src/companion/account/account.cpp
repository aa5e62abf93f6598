// The account side of the companion: device sign-in, sign-out, the officer rule with token
// renewal, taking over and dropping a session, and enrolment of the observed game account.
#include <algorithm>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "companion/account/account_message.h"
#include "companion/account/account_area.h"
#include "companion/instance/data_root.h"
#include "companion/service/service_origin.h"
#include "storage/snapshot.h"
#include "storage/store.h"
#include "syncclient/credentials.h"

namespace ostvald::companion {
namespace {

using std::chrono::seconds;

// Sign-out revokes the device session with a deadline of its own: a request whose client
// already went away must not leave a live token at the service after it was deleted here.
constexpr auto kRevokeDeadline = seconds(5);
constexpr auto kMinPollPeriod = seconds(2);
constexpr auto kFallbackPollPeriod = seconds(3);

constexpr std::string_view kOfficerRequired = "sign in with a verified R4/R5 QUORVAN account first";

// Lifetimes come from the service: negative ones count as none, absurd ones are capped at
// ten years so the addition cannot overflow.
base::Time Plus(base::Time t, int64_t secs) {
  // Ten years of 366 days make 316,224,000 seconds, about 3.2e17 nanoseconds, while a signed
  // 64-bit count holds about 9.2e18.
  constexpr int64_t kMaxLifetime = int64_t(10) * 366 * 24 * 3600;
  return t.Add(seconds(std::clamp<int64_t>(secs, 0, kMaxLifetime)));
}

// A context that ends when the background task is asked to stop.
struct TaskContext {
  // Either the parent or the stop token can end the task. The callback keeps its own copy of the
  // context, and ctx is declared first because on_stop captures it while being built. A stop
  // requested before construction runs the callback right here.
  explicit TaskContext(base::Context parent, std::stop_token stop)
      : ctx(base::Context::WithCancel(parent)), on_stop(stop, [c = ctx] { c.Cancel(); }) {}
  base::Context ctx;
  std::stop_callback<std::function<void()>> on_stop;
};

}  // namespace

// Ranks are compared exactly, and an admin passes with whatever rank is reported.
bool IsOfficer(const syncclient::AuthorizedUser& user) {
  return user.rank == "R4" || user.rank == "R5" || user.admin;
}

bool AccessValid(const AccountState& s, base::Time now) { return !s.remote_token.empty() && now < s.access_until; }

// Decides whether a token can be used without a renewal, leaving a margin so that it does not run
// out during the call it is meant for. The margin is normally 30 s, also when the lifetime is
// unknown (zero). A token of 40 s gets 20 s instead: with the fixed margin, one of 30 s or less
// would never be fresh and each check would renew it. A user who is not an officer is never fresh.
bool AccessFresh(const AccountState& s, base::Time now) {
  constexpr std::chrono::nanoseconds kRenewMargin = seconds(30);
  auto margin = kRenewMargin;
  if (s.access_lifetime > std::chrono::nanoseconds(0) && s.access_lifetime < 2 * kRenewMargin)
    margin = s.access_lifetime / 2;
  return !s.remote_token.empty() && IsOfficer(s.remote_user) && now.Add(margin) < s.access_until;
}

// Answers from local state alone, without asking the service. An officer whose access token has
// run out still counts as signed in while the refresh token lives, since EnsureOfficer can trade
// it for a new one. A zero session_until means that no end is known.
bool SignedIn(const AccountState& s, base::Time now) {
  const bool session_valid = !s.refresh_token.empty() && (s.session_until.IsZero() || now < s.session_until);
  return IsOfficer(s.remote_user) && (AccessValid(s, now) || session_valid);
}

// The client is built from the member because the parameter has been moved from by then, so hooks_
// has to be initialised before remote_.
AccountArea::AccountArea(Hooks hooks, PageNotices& notices)
    : hooks_(std::move(hooks)),
      remote_(syncclient::Client::New(hooks_.api_origin, hooks_.client_options)),
      notices_(notices) {}

AccountState AccountArea::Copy() const {
  std::lock_guard lock(mu_);
  return state_;
}

syncclient::AuthorizedUser AccountArea::User() const {
  std::lock_guard lock(mu_);
  return state_.remote_user;
}

// The user is copied after the check, because a renewal inside EnsureOfficer can replace the
// stored one.
base::Result<syncclient::AuthorizedUser> AccountArea::Officer(const base::Context& ctx) {
  if (auto officer = EnsureOfficer(ctx); !officer) return std::unexpected(officer.error());
  return User();
}

// On nullopt the response is already filled in, with 401 for no valid sign-in or 400 for a refused
// folder, so the caller only has to return. No renewal is attempted here.
std::optional<std::filesystem::path> AccountArea::SignedInAccountDirectory(HttpResponse& res) {
  syncclient::AuthorizedUser user;
  {
    std::lock_guard lock(mu_);
    if (!SignedIn(state_, base::Now())) {
      PlainText(res, 401, "sign in required");
      return std::nullopt;
    }
    user = state_.remote_user;
  }
  return AccountFolder(user, res, 400);
}

std::optional<std::filesystem::path> AccountArea::AccountFolder(const syncclient::AuthorizedUser& user,
                                                                HttpResponse& res, int refusal_status) const {
  auto dir = AccountDataDirectory(hooks_.data_dir, user);
  if (!dir) {
    PlainText(res, refusal_status, dir.error().text());
    return std::nullopt;
  }
  return *dir;
}

// Puts only the refresh token into the state. The user and the access token arrive when the
// background EnsureOfficer reaches ApplySession, and a missing or unreadable saved token leaves
// everything as it is.
void AccountArea::RestoreSavedSession() {
  auto saved = syncclient::LoadRefreshToken(remote_.BaseUrl());
  if (!saved || saved->empty()) return;
  {
    std::lock_guard lock(mu_);
    state_.refresh_token = *saved;
  }
  notices_.SetMessage("Restoring your saved device session\u2026");
  hooks_.run_in_background([this](std::stop_token stop) {
    TaskContext task(base::Context::Background(), stop);
    if (auto ok = EnsureOfficer(task.ctx); !ok)
      notices_.SetMessage(SafeMessage("Saved device session could not be restored: " + ok.error().text()));
  });
}

// Must be called without mu_ held: refresh_mu_ is always taken first, and mu_ is released before
// the request so that readers of the state do not wait for the service. Success means an officer
// with a fresh or just renewed token.
base::Status AccountArea::EnsureOfficer(const base::Context& ctx) {
  // One renewal at a time: a caller that waited here finds the renewed token, or the wait
  // that a failure has set.
  std::lock_guard refresh_lock(refresh_mu_);
  std::string access, refresh;
  {
    std::lock_guard lock(mu_);
    const auto now = base::Now();
    if (AccessFresh(state_, now)) return base::Ok();
    access = state_.remote_token;
    refresh = state_.refresh_token;
    // The wait after a failure matters only when there is a token to renew; without one the caller
    // gets the sign-in message below instead.
    if (!refresh.empty() && !state_.renewal.Due(now)) return base::Fail(state_.renewal.OutageText());
  }
  if (refresh.empty()) return base::Fail(std::string(kOfficerRequired));

  auto renewed = remote_.Refresh(base::Context::WithTimeout(ctx, hooks_.service_wait), refresh);
  if (!renewed) {
    const std::string problem = SafeMessage(ServiceProblem(renewed.error()), {access, refresh});
    const auto refusal = syncclient::AsApiError(renewed.error());
    // Only 401 and 403 end the session. Other failures, such as a timeout, keep the refresh token
    // and start a wait, so an outage does not sign the user out.
    if (refusal && (refusal->status == 401 || refusal->status == 403)) {
      ClearRemoteSession(true);
      notices_.SetMessage("Your device session expired or was revoked. Sign in again.");
      return base::Fail(problem);
    }
    // A caller that went away (shutdown, a closed request) says nothing about the service.
    if (ctx.Done()) return base::Fail(problem);
    std::string outage;
    {
      std::lock_guard lock(mu_);
      state_.renewal.Failed(base::Now());
      outage = state_.renewal.OutageText();
    }
    notices_.SetMessage(outage);
    return base::Fail(SafeMessage(outage + " (" + problem + ")"));
  }
  if (auto saved = syncclient::SaveRefreshToken(remote_.BaseUrl(), renewed->refresh_token); !saved) {
    // A device session that cannot be kept safely is given up at the service too.
    (void)remote_.Revoke(base::Context::WithTimeout(base::Context::Background(), kRevokeDeadline),
                         renewed->access_token, renewed->refresh_token);
    ClearRemoteSession(true);
    return base::Fail(SafeMessage("save secure device session: " + saved.error().text(),
                                  {renewed->access_token, renewed->refresh_token}));
  }
  ApplySession(*renewed);
  // The session of an account without the rank stays stored. As AccessFresh rejects it, a later
  // call asks the service again and so notices a changed rank.
  if (!IsOfficer(renewed->user)) return base::Fail(std::string(kOfficerRequired));
  return base::Ok();
}

// Checks the state and leaves the renewal to EnsureOfficer, which tests freshness again under its
// own locks. The result can be dropped because that method posts the notices for a refusal or an
// outage itself.
void AccountArea::RenewAccessInBackgroundIfDue(base::Time now) {
  {
    std::lock_guard lock(mu_);
    const AccountState& s = state_;
    const bool session_valid = !s.refresh_token.empty() && (s.session_until.IsZero() || now < s.session_until);
    // Only when the token needs a renewal and no failure's wait runs, so polling never
    // drives renewals faster than the backoff.
    if (!session_valid || AccessFresh(s, now) || !s.renewal.Due(now)) return;
  }
  auto renewal = std::make_shared<std::unique_lock<std::mutex>>(renewal_task_, std::try_to_lock);
  if (!renewal->owns_lock()) return;
  hooks_.run_in_background([this, renewal](std::stop_token) { (void)EnsureOfficer(base::Context::Background()); });
}

// Takes over a session whose original lifetime is not passed in: the zero lifetime makes
// AccessFresh use its full margin. The refresh token is not written to the credential storage
// here.
void AccountArea::AdoptSession(syncclient::AuthorizedUser user, std::string access_token, base::Time access_until,
                                std::string refresh_token, base::Time session_until) {
  std::lock_guard lock(mu_);
  state_.remote_user = std::move(user);
  state_.remote_token = std::move(access_token);
  state_.access_until = access_until;
  state_.access_lifetime = {};
  state_.renewal.Succeeded();
  state_.refresh_token = std::move(refresh_token);
  state_.session_until = session_until;
}

// Turns the relative lifetimes of the answer into end times counted from now. A refresh lifetime
// of 0 or less gives a session that ends at once, unlike the zero time, which SignedIn reads as
// having no known end.
void AccountArea::ApplySession(const syncclient::TokenResult& result) {
  const auto now = base::Now();
  std::lock_guard lock(mu_);
  state_.remote_token = result.access_token;
  state_.refresh_token = result.refresh_token;
  state_.remote_user = result.user;
  state_.access_until = Plus(now, result.expires_in);
  // Taken after clamping, so it matches access_until; AccessFresh derives its margin from it.
  state_.access_lifetime = state_.access_until.Sub(now);
  state_.renewal.Succeeded();
  state_.session_until = Plus(now, result.refresh_expires_in);
  state_.login_cancel.reset();
  const std::string who = result.user.admin ? "admin" : SafeMessage(result.user.rank);
  // Runs while mu_ is held, so the edit must not call a method of this class that locks mu_.
  notices_.Edit([&](Notices& n) {
    if (IsOfficer(result.user)) {
      n.message = "Signed in as verified " + who + ". Capture and export are unlocked.";
    } else {
      // Announcing "unlocked" here would be wrong: every protected action refuses this account.
      n.message = "Signed in, but QUORVAN reports rank \"" + who +
                  "\": a verified R4/R5 account is required to use the companion.";
    }
    n.last_error.clear();
  });
}

// Forgets the session on this device only; revoking it at the service is up to the caller.
// Resetting the renewal wait keeps an old outage from delaying the next sign-in.
void AccountArea::ClearRemoteSession(bool cancel_capture) {
  (void)syncclient::DeleteRefreshToken(remote_.BaseUrl());
  {
    std::lock_guard lock(mu_);
    state_.remote_token.clear();
    state_.refresh_token.clear();
    state_.remote_user = {};
    state_.access_until = {};
    state_.access_lifetime = {};
    state_.renewal.Succeeded();
    state_.session_until = {};
    state_.auto_sync = false;
  }
  // Called after mu_ is released, so the hook does not run under the state lock.
  if (cancel_capture) hooks_.cancel_capture();
}

// Answers as soon as the code is known, while a background task polls for the approval. A service
// that cannot start the sign-in gives 502 and leaves an earlier pending sign-in running.
void AccountArea::ApiLoginStart(const HttpRequest&, HttpResponse& res) {
  auto login = remote_.StartDeviceLogin(base::Context::WithTimeout(base::Context::Background(), hooks_.service_wait));
  if (!login) {
    PlainText(res, 502, SafeMessage("Could not start the sign-in: " + ServiceProblem(login.error()) + ". Try SIGN IN again."));
    return;
  }
  // The user code is the one value from the service meant to be shown; the device code
  // never is. Each whole message is bounded, not only the code inside it.
  const std::string code = SafeMessage(login->user_code, {login->device_code});
  auto shown = [&](std::string text) { return SafeMessage(text, {login->device_code}); };
  const base::Context poll = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    // One sign-in is pending at a time: cancelling the older context ends its polling loop before
    // the new one is stored.
    if (state_.login_cancel) state_.login_cancel->Cancel();
    state_.login_cancel = poll;
  }
  notices_.Edit([&](Notices& n) {
    n.message = shown("Complete R4/R5 authorization in your browser. Code: " + code);
    n.last_error.clear();
  });
  // The address comes from the service: only an https one (or the loopback test service's
  // own http) is opened or handed to the page.
  std::string url(base::TrimSpace(login->verification_uri_complete));
  // With the address cleared the page receives an empty verificationUrl, and the notice tells the
  // user to enter the code by hand.
  if (!ServiceUrlAllowed(url, hooks_.api_origin)) {
    url.clear();
    notices_.SetMessage(shown("The sign-in page was not opened: QUORVAN sent an address that is not https. Enter code " +
                     code + " on the QUORVAN sign-in page."));
  } else if (auto opened = hooks_.open_url(url); !opened) {
    notices_.SetMessage(shown("Open " + url + " and enter code " + code));
  }
  // The login is copied because the task outlives this call. It ends through the stored poll
  // context or through the stop token.
  hooks_.run_in_background([this, poll, login = *login](std::stop_token stop) {
    TaskContext task(poll, stop);
    PollDeviceLogin(task.ctx, login);
  });
  base::JsonWriter w;
  w.BeginObject().Field("started", true).Field("userCode", code).Field("verificationUrl", url).EndObject();
  WriteJson(res, w.Take());
}

// Waits before each request, so with expires_in 10 and interval 5 it asks after about 5 s, then
// sleeps out the rest and reports the expiry without asking again. A negative lifetime counts as
// zero.
void AccountArea::PollDeviceLogin(base::Context ctx, syncclient::DeviceLogin login) {
  using Clock = base::Context::Clock;
  const auto deadline = Clock::now() + seconds(std::max<int64_t>(login.expires_in, 0));
  // An interval below 2 s is replaced by 3 s, not raised to 2: 0 and 1 become 3, while 2 stays 2.
  const auto period = seconds(login.interval) < kMinPollPeriod ? kFallbackPollPeriod : seconds(login.interval);
  for (;;) {
    const auto wait = std::min<Clock::duration>(period, std::max<Clock::duration>(deadline - Clock::now(), {}));
    if (ctx.WaitFor(wait)) return;  // a newer sign-in or a sign-out
    if (Clock::now() >= deadline) {
      notices_.SetMessage("Login code expired. Press SIGN IN to try again.");
      return;
    }
    auto token = remote_.PollDeviceToken(ctx, login.device_code);
    // Cancelled during the request: the answer is dropped without a notice, so it cannot overwrite
    // what a newer sign-in or a sign-out has shown.
    if (ctx.Done()) return;
    // An error ends the sign-in and is not retried.
    if (!token) {
      notices_.SetMessage(SafeMessage("Login check failed: " + ServiceProblem(token.error()), {login.device_code}));
      return;
    }
    // Another status, or an authorization without a token, counts as still pending and is asked
    // again until the deadline.
    if (token->status != "authorized" || token->access_token.empty()) continue;
    if (auto saved = syncclient::SaveRefreshToken(remote_.BaseUrl(), token->refresh_token); !saved) {
      (void)remote_.Revoke(base::Context::WithTimeout(base::Context::Background(), kRevokeDeadline),
                           token->access_token, token->refresh_token);
      notices_.SetMessage(SafeMessage("Could not securely save device session: " + saved.error().text(),
                                {token->access_token, token->refresh_token, login.device_code}));
      return;
    }
    ApplySession(*token);
    return;
  }
}

// Cancels a pending sign-in first, then copies the tokens so that the revocation can run without
// mu_. Its result is ignored: the local session goes even when the service cannot be reached.
void AccountArea::ApiLogout(const HttpRequest&, HttpResponse& res) {
  std::string access, refresh;
  {
    std::lock_guard lock(mu_);
    if (state_.login_cancel) state_.login_cancel->Cancel();
    state_.login_cancel.reset();
    access = state_.remote_token;
    refresh = state_.refresh_token;
  }
  if (!refresh.empty()) {
    (void)remote_.Revoke(base::Context::WithTimeout(base::Context::Background(), kRevokeDeadline), access, refresh);
  }
  ClearRemoteSession(true);
  notices_.SetMessage("Signed out. R4/R5 login is required to use the companion.");
  base::JsonWriter w;
  w.BeginObject().Field("loggedOut", true).EndObject();
  WriteJson(res, w.Take());
}

// Sends the tokens as they stand, without renewing them. The user is copied after the observer is
// set, so the seeding below sees the new account and opens the database without holding mu_.
base::Status AccountArea::EnrollObserver(const base::Context& ctx, const observe::Identity& identity) {
  std::string access, refresh;
  {
    std::lock_guard lock(mu_);
    access = state_.remote_token;
    refresh = state_.refresh_token;
  }
  auto observer = remote_.EnrollObserver(ctx, access, refresh, identity);
  if (!observer) return base::Fail(SafeMessage(ServiceProblem(observer.error()), {access, refresh}));
  syncclient::AuthorizedUser user;
  {
    std::lock_guard lock(mu_);
    state_.remote_user.observer = *observer;
    user = state_.remote_user;
  }
  notices_.SetMessage(SafeMessage("Game UID " + observer->uid + " was verified and saved to QUORVAN."));
  SeedLocalIdentity(user);
  return base::Ok();
}

// Fills only the gaps in the stored identity: with a stored uid and an empty server, just the
// server is taken from the enrolled account. Values already decoded from a capture win, and the
// names are carried over unchanged. Without an enrolled uid nothing is written.
void AccountArea::SeedLocalIdentity(const syncclient::AuthorizedUser& user) {
  const syncclient::Observer& o = user.observer;
  if (o.uid.empty()) return;
  auto dir = AccountDataDirectory(hooks_.data_dir, user);
  if (!dir) return;
  // Best effort: the capture writes the full identity itself once it has decoded the login.
  (void)storage::WithStore(*dir / "observer.db", [&](storage::Store& store) -> base::Status {
    const auto ctx = base::Context::Background();
    observe::Identity id;
    if (auto known = store.GetIdentity(ctx)) id = *known;
    if (id.uid.empty()) id.uid = o.uid;
    if (id.server.empty()) id.server = o.server;
    if (id.alliance_id.empty()) id.alliance_id = o.alliance_id;
    if (id.alliance_abbr.empty()) id.alliance_abbr = o.alliance_tag;
    return store.SetIdentity(ctx, id);
  });
}

}  // namespace ostvald::companion

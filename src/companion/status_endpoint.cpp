// "/api/status" and its cache: the request copies the state under mu_, never waits for the
// store (only an empty cache is filled in the request, through the store's try-lock), and
// leaves the reloads to one background refresh at a time.
#include "base/constant_time.h"
#include "base/text.h"
#include "companion/companion_app.h"
#include "companion/instance/data_root.h"
#include "companion/status_document.h"
#include "observe/game_calendar.h"
#include "platform/process.h"
#include "storage/status_version.h"

namespace ostvald::companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The session token in exactly one X-QUORVAN-Token header, any method: the page sends it
// with its GET polls to receive the account data.
bool CarriesToken(const HttpRequest& req, const std::string& token) {
  int count = 0;
  std::string value;
  for (const auto& [name, v] : req.headers) {
    if (base::EqualFoldAscii(name, "X-QUORVAN-Token")) {
      ++count;
      value = v;
    }
  }
  return count == 1 && !token.empty() && base::ConstantTimeEqual(value, token);
}

bool Older(base::Time at, base::Time now, std::chrono::nanoseconds limit) { return at.IsZero() || now.Sub(at) >= limit; }

}  // namespace

void CompanionApp::InvalidateStatusCache() {
  std::lock_guard lock(mu_);
  state_.last_status_at = base::Time{};
  state_.last_status_kick = base::Time{};
}

base::Result<bool> CompanionApp::ReloadStatus(const syncclient::AuthorizedUser& user, bool light) {
  auto dir = AccountDataDirectory(config_.data_dir, user);
  if (!dir) return std::unexpected(dir.error());
  const std::string file = (*dir / "observer.db").string();
  return storage::TryWithStore(*dir / "observer.db", [&](storage::Store& store) -> base::Status {
    const auto ctx = base::Context::Background();
    if (!light && apply_pending_season_reset_hook) apply_pending_season_reset_hook(store);
    // Nothing the status shows has changed since the parts were read: they stay, fresh.
    // Read before the parts: a change made meanwhile is read again next time.
    auto version = storage::ReadStatusVersions(store.db());
    std::shared_ptr<const RenderedBoards> unchanged_boards;
    {
      std::lock_guard lock(mu_);
      const StatusCache& c = state_.status_cache;
      const bool same_store = version && c.store_file == file;
      const bool boards_fresh = same_store && c.boards && c.boards_version == version->boards;
      if (same_store && c.snapshot_version == version->formations && (light || boards_fresh)) {
        state_.last_status_at = base::Now();
        return base::Ok();
      }
      if (boards_fresh) unchanged_boards = c.boards;
    }
    if (light) {
      StatusCache previous;
      {
        std::lock_guard lock(mu_);
        previous = state_.status_cache;
      }
      std::lock_guard cards(formation_cards_mu_);
      auto cache = LoadLightStatus(store, ctx, previous, formation_cards_);
      if (!cache) return std::unexpected(cache.error());
      if (cache->store_file != file) cache->boards_version = -1;
      cache->store_file = file;
      cache->snapshot_version = version ? version->formations : -1;
      // Boards a full reload brought in meanwhile stay; the fields are composed again for
      // them in that rare case only, so the lock is not held while writing megabytes.
      ComposeAccountData(*cache);
      std::lock_guard lock(mu_);
      if (cache->boards != state_.status_cache.boards) {
        cache->boards = state_.status_cache.boards;
        cache->boards_version = state_.status_cache.boards_version;
        ComposeAccountData(*cache);
      }
      state_.status_cache = std::move(*cache);
      state_.last_status_at = base::Now();
      return base::Ok();
    }
    StatusCache cache;
    {
      std::lock_guard cards(formation_cards_mu_);
      cache = LoadFullStatus(store, ctx, formation_cards_, unchanged_boards);
    }
    cache.store_file = file;
    cache.snapshot_version = version ? version->formations : -1;
    cache.boards_version = version ? version->boards : -1;
    ComposeAccountData(cache);
    std::lock_guard lock(mu_);
    state_.status_cache = std::move(cache);
    state_.last_status_at = base::Now();
    return base::Ok();
  });
}

void CompanionApp::KickStatusRefresh(const syncclient::AuthorizedUser& user) {
  bool active = false;
  {
    std::lock_guard lock(mu_);
    active = state_.active;
    const auto gap = active ? milliseconds(1500) : milliseconds(5000);
    if (!Older(state_.last_status_kick, base::Now(), gap)) return;
  }
  auto refresh = std::make_shared<std::unique_lock<std::mutex>>(status_refresh_, std::try_to_lock);
  if (!refresh->owns_lock()) return;
  {
    std::lock_guard lock(mu_);
    state_.last_status_kick = base::Now();
  }
  RunInBackground([this, user, active, refresh](std::stop_token) {
    auto reloaded = ReloadStatus(user, active);
    if (!reloaded) {
      if (AccountDataDirectory(config_.data_dir, user)) SetMessage("Dashboard refresh failed: " + reloaded.error().text());
    } else if (!*reloaded) {
      std::lock_guard lock(mu_);
      state_.last_status_kick = base::Time{};
    }
  });
}

void CompanionApp::ApiStatus(const HttpRequest& req, HttpResponse& res) {
  const bool with_account = CarriesToken(req, config_.token);
  const bool light = req.QueryValue("light") == "1";
  const base::Time now = base::Now();

  StatusView v;
  v.with_account = with_account;
  v.light = light;
  GuideProgress guide;
  GuideFacts facts;
  bool session_valid = false, renewal_due = false;
  std::optional<std::chrono::nanoseconds> cache_age;
  {
    std::lock_guard lock(mu_);
    const CompanionState& s = state_;
    v.active = s.active;
    v.capture_ready = s.capture_ready;
    v.message = s.message;
    v.last_error = s.last_error;
    v.raw_path = s.raw_path;
    v.started_at = s.started_at;
    v.live = s.live_diag;
    v.capture_phase = s.capture_phase;
    v.stopping = s.stopping;
    v.user = s.remote_user;
    v.session_until = s.session_until;
    v.auto_sync = s.auto_sync;
    v.last_sync = s.last_sync;
    guide = s.guide;
    v.logged_in = SignedIn(s, now);
    session_valid = !s.refresh_token.empty() && (s.session_until.IsZero() || now < s.session_until);
    // The poll starts a renewal only when the token needs one and no failure's wait runs.
    renewal_due = !AccessFresh(s, now) && s.renewal.Due(now);
    v.service_outage = s.renewal.OutageText();
    if (!s.last_status_at.IsZero()) cache_age = now.Sub(s.last_status_at);
  }
  facts.logged_in = v.logged_in;
  facts.uid = v.user.observer.uid;

  // Background renewal only for the page (the token) and one at a time.
  if (with_account && session_valid && renewal_due && ensure_officer_hook) {
    auto renewal = std::make_shared<std::unique_lock<std::mutex>>(token_renewal_, std::try_to_lock);
    if (renewal->owns_lock()) {
      RunInBackground([this, renewal](std::stop_token) {
        (void)ensure_officer_hook(base::Context::Background());
      });
    }
  }

  v.npcap_installed = config_.npcap_available();
  if (with_account) v.data_dir = config_.data_dir.string();
  facts.npcap_ready = v.npcap_installed;
  auto game = config_.game_running ? config_.game_running() : platform::GameRunningCached();
  v.game = game ? (*game ? "Running" : "Not Running") : "Unknown";
  if (!game) v.game_check_error = game.error().text();
  const bool game_running = game && *game;
  v.companion_instances = companion_instances_.Get();
  v.capture_label = CaptureLabel(v.active, v.capture_phase, v.capture_ready, v.live.waiting_identity, game_running);
  v.stopping = CaptureStopping(v.stopping, v.active, v.capture_phase);

  // The cache: only for the page, signed in, full request, guide complete.
  if (with_account && v.logged_in && !light && guide.complete) {
    if (!cache_age) {
      auto filled = ReloadStatus(v.user, v.active);
      if (!filled || !*filled) KickStatusRefresh(v.user);
    } else if (*cache_age < (v.active ? seconds(1) : seconds(5))) {
      if (v.active) KickStatusRefresh(v.user);
    } else {
      KickStatusRefresh(v.user);
      if (v.active) (void)ReloadStatus(v.user, true);
    }
  }

  v.snapshot = EmptySnapshot();
  v.boards = EmptyBoards();
  if (with_account && v.logged_in) {
    StatusCache cache;
    {
      std::lock_guard lock(mu_);
      cache = state_.status_cache;
    }
    const bool snapshot_usable = !(light || !guide.complete) || (cache.snapshot && cache.snapshot->has_observations);
    if (cache.snapshot && snapshot_usable) v.snapshot = cache.snapshot;
    if (cache.boards) v.boards = cache.boards;
    // The composed fields hold exactly these parts unless the snapshot was left out.
    if (cache.snapshot && snapshot_usable && cache.boards && cache.account_data) {
      v.account_data = cache.account_data;
      v.account_data_version = cache.account_data_version;
      // A light poll names the version the page already holds; the same one is not sent again.
      v.account_data_unchanged = light && req.QueryValue("have") == std::to_string(cache.account_data_version);
    }
    v.virus = std::move(cache.virus);
    v.initiator_virus = std::move(cache.initiator_virus);
  }
  v.game_weekday = observe::GameWeekday(now);
  v.update = with_account ? service_.CurrentUpdateInfo(false) : service_.Baseline();
  if (auto cached = service_.Cached(); cached && !with_account) v.update = *cached;
  v.setup = MakeSetupStatus(guide, facts);
  if (with_account) v.devices = capture_devices_.Get();
  WriteJsonParts(res, StatusDocumentParts(v));
}

}  // namespace ostvald::companion

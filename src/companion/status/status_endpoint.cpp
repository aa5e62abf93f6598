// "/api/status": the request copies what each area shows, lets the account renew its token
// in the background, asks capture control about the game, lets the status area decide the
// cache refresh, and writes the document. It never waits for the store or the service.
#include "base/constant_time.h"
#include "base/text.h"
#include "companion/companion_app.h"
#include "companion/status/status_document.h"
#include "observe/game_calendar.h"

namespace ostvald::companion {
namespace {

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

}  // namespace

void CompanionApp::ApiStatus(const HttpRequest& req, HttpResponse& res) {
  const bool with_account = CarriesToken(req, config_.token);
  const base::Time now = base::Now();

  StatusView v;
  v.with_account = with_account;
  v.light = req.QueryValue("light") == "1";
  const GuideProgress guide = guide_.Progress();
  const AccountState account = account_.Copy();
  v.user = account.remote_user;
  v.session_until = account.session_until;
  v.auto_sync = account.auto_sync;
  v.logged_in = SignedIn(account, now);
  v.service_outage = account.renewal.OutageText();
  const CaptureView capture = capture_.View();
  v.active = capture.active;
  v.capture_ready = capture.capture_ready;
  v.raw_path = capture.raw_path;
  v.started_at = capture.started_at;
  v.live = capture.live_diag;
  v.capture_phase = capture.phase;
  v.stopping = capture.stopping;
  const Notices notices = notices_.Copy();
  v.message = notices.message;
  v.last_error = notices.last_error;
  v.last_sync = notices.last_sync;

  // Only the page's polls (they carry the token) keep the sign-in fresh.
  if (with_account) account_.RenewAccessInBackgroundIfDue(now);

  v.npcap_installed = config_.npcap_available();
  if (with_account) v.data_dir = config_.data_dir.string();
  const GameCheck game = capture_.CheckGame();
  v.game = game.label;
  v.game_check_error = game.error;
  v.companion_instances = companion_instances_.Get();
  v.capture_label = CaptureLabel(v.active, v.capture_phase, v.capture_ready, v.live.waiting_identity, game.running);
  v.stopping = CaptureStopping(v.stopping, v.active, v.capture_phase);

  // The cache: only for the page, signed in, full request, guide complete.
  if (with_account && v.logged_in && !v.light && guide.complete) status_.RefreshForPoll(v.user, v.active, now);

  v.snapshot = EmptySnapshot();
  v.boards = EmptyBoards();
  if (with_account && v.logged_in) status_.FillAccountParts(v, guide.complete, req.QueryValue("have"));
  v.game_weekday = observe::GameWeekday(now);
  v.update = with_account ? service_.CurrentUpdateInfo(false) : service_.Baseline();
  if (auto cached = service_.Cached(); cached && !with_account) v.update = *cached;
  v.setup = MakeSetupStatus(guide, GuideFacts{.logged_in = v.logged_in, .npcap_ready = v.npcap_installed,
                                              .uid = v.user.observer.uid});
  if (with_account) v.devices = capture_.Devices();
  WriteJsonParts(res, StatusDocumentParts(v));
}

}  // namespace ostvald::companion

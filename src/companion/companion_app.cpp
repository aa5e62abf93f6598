#include "companion/companion_app.h"

#include "base/json_writer.h"
#include "companion/views/images.h"
#include "companion/http/page.h"
#include "companion/service/service_origin.h"
#include "companion/service/version.h"
#include "platform/process.h"

namespace ostvald::companion {
namespace {

using std::chrono::seconds;

// How long the status polls share one listing of processes: a new companion shows within a
// couple of polls.
constexpr auto kListingLifetime = seconds(2);

}  // namespace

CompanionApp::CompanionApp(CompanionConfig config)
    : config_(std::move(config)),
      service_(config_.api_origin, config_.fetch, config_.open_url),
      notices_(std::string(kSignInMessage)),
      guide_(config_.data_dir,
             [this] {
               // A device session alone does not count: the guide completes on a fresh access token.
               const AccountState s = account_.Copy();
               return AccessValid(s, base::Now()) && IsOfficer(s.remote_user) && !s.remote_user.observer.uid.empty() &&
                      config_.npcap_available();
             }),
      companion_instances_(config_.companion_instances ? config_.companion_instances : platform::CompanionProcessCount,
                           kListingLifetime),
      status_(StatusArea::Hooks{
          .data_dir = config_.data_dir,
          .run_in_background = Runner(),
          .before_full_reload = [this](storage::Store& store) { account_.ApplyPendingSeasonReset(store); },
          .report = [this](std::string text) { notices_.SetMessage(std::move(text)); },
      }),
      account_(
          AccountArea::Hooks{
              .data_dir = config_.data_dir,
              .api_origin = config_.api_origin,
              .client_options = config_.client_options,
              .open_url = config_.open_url,
              .service_wait = config_.service_wait,
              .run_in_background = Runner(),
              .cancel_capture = [this] { capture_.CancelCapture(); },
          },
          notices_),
      capture_(
          CaptureArea::Hooks{
              .data_dir = config_.data_dir,
              .capture_hooks = config_.capture_hooks,
              .npcap_available = config_.npcap_available,
              .game_running = config_.game_running,
              .run_in_background = Runner(),
              .account =
                  {
                      .officer = [this](const base::Context& ctx) { return account_.Officer(ctx); },
                      .enroll =
                          [this](const base::Context& ctx, const observe::Identity& identity) -> base::Status {
                        if (!enroll_observer_hook) return base::Fail("observer enrolment refused: no enrolment is set up");
                        return enroll_observer_hook(ctx, identity);
                      },
                      .user = [this] { return account_.User(); },
                      .captured = [this] { account_.SyncAfterCapture(); },
                  },
          },
          notices_, status_),
      views_(account_, status_, notices_) {
  server_ = std::make_unique<LoopbackServer>(BuildRoutes(), config_.token, config_.limits);
  enroll_observer_hook = [this](const base::Context& ctx, const observe::Identity& identity) {
    return account_.EnrollObserver(ctx, identity);
  };
}

CompanionApp::~CompanionApp() {
  Shutdown();
  std::vector<BackgroundTask> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // jthread's destructor asks each task to stop and joins it.
}

base::Status CompanionApp::Listen() { return server_->Listen(); }

std::string CompanionApp::url() const { return "http://" + server_->address() + "/"; }

base::Status CompanionApp::Serve() {
  // The update answer is kept fresh in the background, so that no request ever has to
  // start a check: a fresh check at start, then one whenever the last answer expires.
  RunInBackground([this](std::stop_token stop) { service_.KeepUpdateFresh(stop); });
  return server_->Serve();
}

void CompanionApp::Shutdown() { server_->Stop(); }

std::function<void(std::function<void(std::stop_token)>)> CompanionApp::Runner() {
  return [this](std::function<void(std::stop_token)> task) { RunInBackground(std::move(task)); };
}

void CompanionApp::RunInBackground(std::function<void(std::stop_token)> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [&](BackgroundTask& t) {
    if (!t.ended->load()) return false;
    // A task that is ending its own thread here must not join itself.
    if (t.thread.get_id() == std::this_thread::get_id()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back({ended, std::jthread([task = std::move(task), ended](std::stop_token stop) {
                      task(stop);
                      ended->store(true);
                    })});
}

RouteTable CompanionApp::BuildRoutes() {
  // A handler of an area: the area outlives the routes, which the server holds.
  auto of = [](auto& area, auto handler) -> Handler {
    return [&area, handler](const HttpRequest& req, HttpResponse& res) { (area.*handler)(req, res); };
  };
  auto open = [](std::string path, Handler h) { return Route{std::move(path), false, Access::kOpen, false, std::move(h)}; };
  auto token = [](std::string path, Handler h, bool reads_body = false) {
    return Route{std::move(path), false, Access::kToken, reads_body, std::move(h)};
  };
  auto prefix = [](std::string path, Handler h) { return Route{std::move(path), true, Access::kOpen, false, std::move(h)}; };

  RouteTable t;
  t.Add(open("/api/status", of(*this, &CompanionApp::ApiStatus)));
  t.Add(token("/api/start", of(capture_, &CaptureArea::ApiStart)));
  t.Add(token("/api/stop", of(capture_, &CaptureArea::ApiStop)));
  t.Add(token("/api/capture/device", of(capture_, &CaptureArea::ApiCaptureDevice), /*reads_body=*/true));
  t.Add(token("/api/close", of(*this, &CompanionApp::ApiClose)));
  t.Add(token("/api/login/start", of(account_, &AccountArea::ApiLoginStart)));
  t.Add(token("/api/logout", of(account_, &AccountArea::ApiLogout)));
  t.Add(token("/api/export/csv", of(views_, &StoreViews::ApiExportCsv)));
  t.Add(token("/api/sync", of(account_, &AccountArea::ApiSync)));
  t.Add(token("/api/sync/auto", of(account_, &AccountArea::ApiAutoSync), /*reads_body=*/true));
  t.Add(token("/api/update", of(service_, &ServiceArea::ApiUpdateCheck)));
  t.Add(token("/api/update/open", of(service_, &ServiceArea::ApiUpdateOpen)));
  t.Add(token("/api/season/start", of(account_, &AccountArea::ApiSeasonStart)));
  t.Add(token("/api/logs", of(views_, &StoreViews::ApiLogs), /*reads_body=*/true));
  t.Add(token("/api/power-history", of(views_, &StoreViews::ApiPowerHistory), /*reads_body=*/true));
  t.Add(token("/api/trends", of(views_, &StoreViews::ApiTrends)));
  t.Add(token("/api/trends/member", of(views_, &StoreViews::ApiMemberTrend), /*reads_body=*/true));
  t.Add(token("/api/list", of(views_, &StoreViews::ApiList), /*reads_body=*/true));
  t.Add(token("/api/guide", of(guide_, &SetupGuide::ApiGuide), /*reads_body=*/true));
  t.Add(prefix("/hero/", HeroImage));
  t.Add(prefix("/drone/", DroneImage));
  t.Add(prefix("/avatar/", AvatarImage));
  t.Add(open("/favicon.ico", FaviconImage));
  t.SetFallback(of(*this, &CompanionApp::Page));
  return t;
}

void CompanionApp::Page(const HttpRequest& req, HttpResponse& res) {
  if (req.path != "/") {
    PlainText(res, 404, "404 page not found");
    return;
  }
  res.content_type = "text/html; charset=utf-8";
  res.body = PageWithToken(config_.token);
}

void CompanionApp::ApiClose(const HttpRequest&, HttpResponse& res) {
  const std::optional<base::Context> done = capture_.BeginClose();
  base::JsonWriter w;
  w.BeginObject().Field("closing", true).EndObject();
  WriteJson(res, w.Take());
  // The server keeps answering (the page shows the finalisation stage) until the capture
  // task has ended: cutting a finalisation would leave observations undecoded and the raw
  // capture, with the login traffic, on disk.
  RunInBackground([this, done](std::stop_token) {
    if (done) done->WaitFor(std::chrono::hours(24 * 365));
    Shutdown();
  });
}

}  // namespace ostvald::companion

// The companion application: the wiring of its areas for the life of the process. Each area
// owns its state and its lock (account/, capture/, status/, service/, the page's notices);
// this object builds them, hands each the callbacks it needs of the others, holds the route
// table and the server, and runs the background tasks they start.
//
// A new endpoint is a method of its area and one line in BuildRoutes(); new state belongs to
// the area that writes it. An area calls another only with its own locks released, so no two
// area locks are ever held together.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/expiring_value.h"
#include "capture/capture_session.h"
#include "companion/account/account_area.h"
#include "companion/capture/capture_area.h"
#include "companion/http/http_message.h"
#include "companion/http/loopback_server.h"
#include "companion/service/service_area.h"
#include "companion/service/update_check.h"
#include "companion/status/page_notices.h"
#include "companion/status/status_area.h"
#include "companion/views/guide.h"
#include "companion/views/store_views.h"
#include "observe/observation.h"
#include "syncclient/client.h"

namespace ostvald::companion {

inline constexpr std::string_view kAppName = "QUORVAN Companion";
inline constexpr std::string_view kMode = "Local Testing";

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
  // The host's capture facilities; SystemCaptureHooks() when empty (capture_area.h).
  std::optional<capture::CaptureHooks> capture_hooks;
  // The cached game-process check and the number of companion processes; the system's
  // checks when empty.
  std::function<base::Result<bool>()> game_running;
  std::function<int()> companion_instances;
  // The longest a request waits for the web service before it answers (starting a sign-in,
  // renewing the access token); a slow service is then told as such.
  std::chrono::milliseconds service_wait{10000};
};

class CompanionApp {
 public:
  // Builds the areas; the guide reads its progress from the data root.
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

  PageNotices& notices() { return notices_; }
  AccountArea& account() { return account_; }
  CaptureArea& capture() { return capture_; }

  // The observer enrolment a capture makes when it has seen the login identity: the
  // account's by default; tests put a stand-in here.
  std::function<base::Status(const base::Context&, const observe::Identity&)> enroll_observer_hook;

 private:
  RouteTable BuildRoutes();
  void RunInBackground(std::function<void(std::stop_token)> task);
  // RunInBackground as the areas are handed it.
  std::function<void(std::function<void(std::stop_token)>)> Runner();

  void Page(const HttpRequest& req, HttpResponse& res);
  // "/api/status" (status/status_endpoint.cpp) shows every area, so it is the app's.
  void ApiStatus(const HttpRequest& req, HttpResponse& res);
  // "/api/close": stops a capture, then ends serving once its finalisation is done.
  void ApiClose(const HttpRequest& req, HttpResponse& res);

  const CompanionConfig config_;
  ServiceArea service_;
  PageNotices notices_;
  std::unique_ptr<LoopbackServer> server_;

  // The areas, each built after the ones it is handed; the background tasks that use them
  // are joined in the destructor, before any of them goes.
  SetupGuide guide_;
  // Listing the processes takes milliseconds (a walk over /proc); every status poll would
  // pay it, so polls share a listing for a couple of seconds.
  base::ExpiringValue<int> companion_instances_;
  StatusArea status_;
  AccountArea account_;
  CaptureArea capture_;
  StoreViews views_;

  std::mutex tasks_mu_;  // guards tasks_
  // Background tasks with their end flags; ended ones are joined when the next starts, so a
  // long session's refreshes do not pile up unjoined threads.
  struct BackgroundTask {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::vector<BackgroundTask> tasks_;
};

}  // namespace ostvald::companion

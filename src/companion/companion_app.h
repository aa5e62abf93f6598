// The companion application: one object for the life of the process that owns the state
// every handler and background task shares, the route table, and the server. Handlers are
// methods; each copies what it needs from the state under `mu_` and works outside it.
//
// Routes whose work is not part of this build answer 501 "not available in this build yet",
// behind the same filter and token rules as the others. A new endpoint is a method here and
// one line in BuildRoutes(); new shared state is a field of CompanionState.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "companion/guide.h"
#include "companion/http_message.h"
#include "companion/loopback_server.h"
#include "companion/update_check.h"
#include "syncclient/client.h"

namespace ostvald::companion {

inline constexpr std::string_view kAppName = "QUORVAN Companion";
inline constexpr std::string_view kMode = "Local Testing";
inline constexpr std::string_view kNotAvailable = "not available in this build yet";
inline constexpr std::string_view kSignInMessage = "Sign in with a verified R4/R5 QUORVAN account to continue.";

// Everything the handlers share. Guarded by CompanionApp::mu_.
struct CompanionState {
  // The capture (filled by the capture endpoints).
  bool active = false;
  bool capture_ready = false;
  bool stopping = false;
  std::string capture_phase;
  std::string message;
  std::string last_error;
  std::string raw_path;
  base::Time started_at;
  std::function<void()> cancel;                  // cancels the running capture session
  std::optional<base::Context> session_done;     // ends when the capture task has ended

  // The account (filled by the sign-in endpoints).
  std::string remote_token;   // access token
  std::string refresh_token;  // device session
  syncclient::AuthorizedUser remote_user;
  base::Time access_until;
  base::Time session_until;  // zero when unknown
  bool auto_sync = false;
  std::string last_sync;

  GuideProgress guide;
};

// Whether the state's account may use the companion (the status document's "loggedIn"):
// an officer (R4, R5 or admin) with a valid access token or device session.
bool IsOfficer(const syncclient::AuthorizedUser& user);
bool AccessValid(const CompanionState& s, base::Time now);
bool SignedIn(const CompanionState& s, base::Time now);

struct CompanionConfig {
  std::filesystem::path data_dir;
  std::string token;       // the session token
  std::string api_origin;  // as ApiOrigin() gives it
  // Opens a URL for the user (the browser, or "Open <url>" on standard output).
  std::function<base::Status(const std::string&)> open_url;
  // Whether the packet-capture library can be loaded.
  std::function<bool()> npcap_available;
  UpdateChecker::FetchFn fetch = Fetch;
  ServerLimits limits;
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

 private:
  RouteTable BuildRoutes();
  void RunInBackground(std::function<void(std::stop_token)> task);

  void Page(const HttpRequest& req, HttpResponse& res);
  void ApiStatus(const HttpRequest& req, HttpResponse& res);
  void ApiClose(const HttpRequest& req, HttpResponse& res);
  void ApiGuide(const HttpRequest& req, HttpResponse& res);
  void ApiUpdateCheck(const HttpRequest& req, HttpResponse& res);
  void ApiUpdateOpen(const HttpRequest& req, HttpResponse& res);
  static void NotAvailable(const HttpRequest& req, HttpResponse& res);

  bool SetupReady() const;
  // updateInfo(force): never waits for the network unless forced.
  UpdateInfo CurrentUpdateInfo(bool force);

  const CompanionConfig config_;
  const syncclient::Client remote_;
  UpdateChecker updates_;
  std::unique_ptr<LoopbackServer> server_;

  mutable std::mutex mu_;
  CompanionState state_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace ostvald::companion

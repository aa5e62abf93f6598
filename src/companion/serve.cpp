/*
 * Runs one companion from start to end. ServeCompanion first settles who owns the data root; only
 * with the claim in hand does it create the token, build the application, listen, publish the
 * session in the lock and open the browser. A watcher thread turns an interrupt into a shutdown
 * while Serve blocks the calling thread. The order of the local objects matters, since they are
 * destroyed in reverse: the watcher, the application, then the guard that clears the lock.
 */
#include "companion/serve.h"

#include <cstdlib>
#include <ostream>
#include <thread>

#include "base/sha256.h"
#include "companion/companion_app.h"
#include "companion/instance/data_root.h"
#include "companion/service/service_origin.h"
#include "companion/instance/single_instance.h"
#include "companion/service/version.h"
#include "platform/desktop.h"
#include "platform/npcap.h"
#include "platform/process_identity.h"

namespace ostvald::companion {
namespace {

bool NoBrowser() {
  const char* v = std::getenv(kNoBrowserEnv);
  return v != nullptr && std::string_view(v) == "1";
}

void PrintOpen(const std::string& url, std::ostream& out) { out << "Open " << url << std::endl; }

}  // namespace

base::Status OpenLocalUrl(const std::string& url, std::ostream& out) {
  const std::string target(TrimSpace(url));
  if (target.empty()) return base::Fail("missing session URL");
  if (NoBrowser()) {
    PrintOpen(target, out);
    return base::Ok();
  }
  return platform::OpenUrl(target);
}

// A random source that fails by throwing is turned into an error here, so the start stops with a
// message instead of an exception.
base::Result<std::string> NewSessionToken() {
  try {
    return base::HexEncode(base::RandomBytes(24));
  } catch (const std::exception& e) {
    return base::Failf("generate session token: {}", e.what());
  }
}

base::Status ServeCompanion(std::ostream& out, const base::Context& interrupted) {
  auto data_dir = DataDirectory();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto origin = ApiOrigin();
  if (!origin) return std::unexpected(origin.error());

  // The running companion is always brought to the user: opened, or its address printed
  // when no browser can be started.
  InstanceHost host{AskInstanceChoiceDialog, [&out](const std::string& url) {
                      if (!OpenLocalUrl(url, out)) PrintOpen(url, out);
                      // Success is reported even when the address was only printed. The resolution
                      // then counts as opened, and the address is not printed a second time below.
                      return base::Ok();
                    }};
  auto resolution = ResolveExistingInstance(*data_dir, host);
  if (!resolution) return std::unexpected(resolution.error());
  if (!resolution->claim) {
    if (!resolution->opened) out << "QUORVAN Companion is already running at " << resolution->running_url << std::endl;
    return base::Ok();
  }
  InstanceClaim& claim = *resolution->claim;
  const int pid = platform::OwnProcessId();
  // Declared before the application, so that the lock goes only after everything else.
  struct ClearOnExit {
    InstanceClaim& claim;
    int pid;
    // Runs on the early returns below as well, such as a failed token or a socket that cannot
    // listen.
    ~ClearOnExit() { claim.Clear(pid); }
  } clear_on_exit{claim, pid};

  auto token = NewSessionToken();
  if (!token) return std::unexpected(token.error());

  CompanionConfig config;
  config.data_dir = *data_dir;
  config.token = *token;
  config.api_origin = *origin;
  config.open_url = [&out](const std::string& url) { return OpenLocalUrl(url, out); };
  config.npcap_available = [] { return platform::npcap::Available().has_value(); };
  CompanionApp app(std::move(config));
  // A capture cut by a kill or power loss is finished before anything is served.
  app.capture().FinalizeLeftoverCaptures([&out](const std::string& line) { out << line << std::endl; });
  app.account().RestoreSavedSession();

  // Listening comes before publishing, so a second start that reads the lock finds a URL that
  // already accepts connections.
  if (auto listening = app.Listen(); !listening) return listening;
  const std::string url = app.url();
  if (auto published = claim.Publish(pid, url, *token); !published)
    return base::WrapFail("could not claim local session lock", published.error());

  if (!OpenLocalUrl(url, out)) PrintOpen(url, out);

  // Ctrl+C or a termination request ends the companion like Close App.
  std::jthread interrupt_watch([&app, interrupted](std::stop_token stop) {
    // A stop request does not wake the wait, so it is noticed within about 200 ms.
    while (!stop.stop_requested()) {
      if (interrupted.WaitFor(std::chrono::milliseconds(200))) {
        app.Shutdown();
        return;
      }
    }
  });
  base::Status served = app.Serve();
  // Without the stop request, the join would wait for an interrupt that may not come.
  interrupt_watch.request_stop();
  interrupt_watch.join();
  return served;
}

}  // namespace ostvald::companion

// The console capture: one capture session in the terminal until the game exits or the user
// presses Ctrl+C, with every progress line on standard output.
#include <signal.h>

#include <ostream>

#include "app/commands.h"
#include "app/interrupt.h"
#include "base/context.h"
#include "capture/capture_session.h"
#include "capture/live_catchup.h"
#include "capture/identity_probe.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"

namespace ostvald::app {

// The capture session's host facilities on this system.
capture::captureHooks systemCaptureHooks() {
  capture::captureHooks h;
  h.requireOstvaldClosed = [] { return platform::requireOstvaldClosed(); };
  h.defaultNpcapDevice = [] { return platform::defaultNpcapDevice(); };
  h.gameRunningCached = [] { return platform::gameRunningCached(); };
  h.ostvaldRemotePorts = [] { return platform::ostvaldRemotePorts(); };
  h.captureFilterFor = [](const std::vector<uint16_t>& ports) {
    const std::vector<int> extra(ports.begin(), ports.end());
    return platform::captureFilterFor(extra);
  };
  h.sanitizeProcErr = [](const base::Error& err) { return platform::sanitizeProcErr(&err); };
  h.captureWithReady = [](const base::Context& ctx, const std::string& device, const std::string& filter,
                          const std::string& output, capture::filterMailbox* mailbox,
                          std::function<void()> on_ready) {
    // The session's filter queue feeds the capture's own, which the capture polls.
    platform::npcap::FilterUpdates updates;
    std::jthread forward([mailbox, &updates](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto f = mailbox->Take()) updates.Offer(std::move(*f));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    return platform::npcap::CaptureWithReady(ctx, device, filter, output, &updates, on_ready);
  };
  h.probeObserverIdentity = [](const std::string& raw, const std::string& server, const std::string& tag) {
    return capture::probeObserverIdentity(raw, server, tag);
  };
  h.finalizeCapture = [](const std::string& raw, const std::string& out, const std::string& uid,
                         const std::string& alliance, const std::string& server, const std::string& tag) {
    return capture::finalizeCapture(raw, out, uid, alliance, server, tag);
  };
  return h;
}

base::Status capture(const CaptureOptions& opts, std::ostream& out) {
  SignalContext interrupt({SIGINT});
  capture::captureRequest req;
  req.out = opts.out;
  req.rawDir = opts.raw_dir;
  req.uid = opts.uid;
  req.alliance = opts.alliance;
  req.keepRaw = opts.keep_raw;
  req.logf = [&out](const std::string& line) { out << line << std::endl; };
  return capture::captureWithContext(interrupt.ctx(), req, systemCaptureHooks());
}

}  // namespace ostvald::app

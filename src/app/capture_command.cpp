// The console capture: one capture session in the terminal until the game exits or the user
// presses Ctrl+C, with every progress line on standard output.
#include <signal.h>

#include <ostream>

#include "app/commands.h"
#include "app/interrupt.h"
#include "base/context.h"
#include "capture/capture_session.h"
#include "capture/data_paths.h"
#include "capture/live_catchup.h"
#include "capture/identity_probe.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"
#include "storage/data_root_lock.h"

namespace ostvald::app {

// The capture session's host facilities on this system.
capture::CaptureHooks SystemCaptureHooks() {
  capture::CaptureHooks h;
  h.require_ostvald_closed = [] { return platform::RequireOstvaldClosed(); };
  h.default_npcap_device = [] { return platform::DefaultNpcapDevice(); };
  h.game_running_cached = [] { return platform::GameRunningCached(); };
  h.ostvald_remote_ports = [] { return platform::OstvaldRemotePorts(); };
  h.capture_filter_for = [](const std::vector<uint16_t>& ports) {
    const std::vector<int> extra(ports.begin(), ports.end());
    return platform::CaptureFilterFor(extra);
  };
  h.sanitize_proc_err = [](const base::Error& err) { return platform::SanitizeProcErr(&err); };
  h.capture_with_ready = [](const base::Context& ctx, const std::string& device, const std::string& filter,
                          const std::string& output, capture::FilterMailbox* mailbox,
                          std::function<void()> on_ready) {
    return platform::npcap::CaptureWithReady(ctx, device, filter, output, mailbox, on_ready);
  };
  h.probe_observer_identity = [](const std::string& raw, const std::string& server, const std::string& tag) {
    return capture::ProbeObserverIdentity(raw, server, tag);
  };
  h.finalize_capture = [](const std::string& raw, const std::string& out, const std::string& uid,
                         const std::string& alliance, const std::string& server, const std::string& tag) {
    return capture::FinalizeCapture(raw, out, uid, alliance, server, tag);
  };
  return h;
}

base::Status Capture(const CaptureOptions& opts, std::ostream& out) {
  // Held for the whole session: its finalisation writes the session file and the store.
  auto lock = storage::DataRootLock::Acquire(capture::DataPathsForOutput(opts.out).root, "capture", !opts.no_wait,
                                             NoteDataRootWait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  SignalContext interrupt({SIGINT});
  capture::CaptureRequest req;
  req.out = opts.out;
  req.raw_dir = opts.raw_dir;
  req.uid = opts.uid;
  req.alliance = opts.alliance;
  req.keep_raw = opts.keep_raw;
  req.logf = [&out](const std::string& line) { out << line << std::endl; };
  return capture::CaptureWithContext(interrupt.ctx(), req, SystemCaptureHooks());
}

}  // namespace ostvald::app

/*
 * Fills a table of callables through which a capture session reaches its host, each entry
 * forwarding to one platform or capture function. The lambdas capture nothing and the file keeps
 * no state, so the returned table can be copied freely and used long after this call.
 */
#include "companion/capture/system_capture_hooks.h"

#include "capture/identity_probe.h"
#include "capture/live_catchup.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"

namespace ostvald::companion {

capture::CaptureHooks SystemCaptureHooks() {
  capture::CaptureHooks h;
  h.require_ostvald_closed = [] { return platform::RequireOstvaldClosed(); };
  h.default_npcap_device = [] { return platform::DefaultNpcapDevice(); };
  h.game_running_cached = [] { return platform::GameRunningCached(); };
  h.ostvald_remote_ports = [] { return platform::OstvaldRemotePorts(); };
  h.capture_filter_for = [](const std::vector<uint16_t>& ports) {
    // A vector of uint16_t does not convert to a vector of int, so the ports are copied one by
    // one; widening keeps each value, 65535 included.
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
  // All six arguments are strings, so a swapped pair would still compile: here the alliance comes
  // before the server, and the tag last.
  h.finalize_capture = [](const std::string& raw, const std::string& out, const std::string& uid,
                         const std::string& alliance, const std::string& server, const std::string& tag) {
    return capture::FinalizeCapture(raw, out, uid, alliance, server, tag);
  };
  return h;
}

}  // namespace ostvald::companion

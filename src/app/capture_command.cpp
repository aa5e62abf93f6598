// The console capture: one capture session in the terminal until the game exits or the user
// presses Ctrl+C, with every progress line on standard output.
#include <signal.h>

#include <ostream>

#include "app/commands.h"
#include "app/interrupt.h"
#include "base/context.h"
#include "capture/capture_session.h"
#include "capture/data_paths.h"
#include "capture/leftover_raw.h"
#include "companion/capture/system_capture_hooks.h"
#include "capture/live_catchup.h"
#include "capture/identity_probe.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"
#include "storage/data_root_lock.h"

namespace ostvald::app {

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
  // A capture a kill or power loss cut short is finished before a new one starts.
  capture::FinalizeLeftoverRaw({opts.raw_dir, opts.out, opts.uid, opts.alliance, "", ""}, req.logf);
  return capture::CaptureWithContext(interrupt.ctx(), req, companion::SystemCaptureHooks());
}

}  // namespace ostvald::app

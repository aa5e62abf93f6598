// The offline sub-commands: replay of a capture file and import of decoded JSONL.
#include <iostream>

#include "app/commands.h"
#include "capture/import.h"
#include "capture/replay.h"

namespace ostvald::app {

base::Status Replay(const ReplayOptions& opts, std::ostream& out) {
  // From the command line there is no enrolled server or alliance to hold the capture to.
  // Progress goes to standard error; the result record alone goes to `out`.
  auto result = capture::ReplayCapture(
      {.in = opts.in, .out = opts.out, .uid = opts.uid, .alliance = opts.alliance, .progress = stderr});
  if (!result) return std::unexpected(std::move(result.error()));
  out << capture::ReplayResultJSON(*result) << "\n";
  return base::Ok();
}

base::Status ImportJSONL(const ImportOptions& opts, std::ostream& out) {
  return capture::ImportDecodedJSONL(opts.in, opts.data_dir, opts.uid, out, stderr);
}

}  // namespace ostvald::app

// The offline sub-commands: replay of a capture file and import of decoded JSONL.
#include <iostream>

#include "app/commands.h"
#include "capture/import.h"
#include "capture/data_paths.h"
#include "capture/replay.h"
#include "storage/data_root_lock.h"

namespace ostvald::app {

void NoteDataRootWait(const std::string& line) { std::cerr << line << std::endl; }

base::Status Replay(const ReplayOptions& opts, std::ostream& out) {
  // The session file, the store and the export are this replay's until its import is done.
  auto lock = storage::DataRootLock::Acquire(capture::DataPathsForOutput(opts.out).root, "replay", !opts.no_wait,
                                             NoteDataRootWait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // From the command line there is no enrolled server or alliance to hold the capture to.
  // Progress goes to standard error; the result record alone goes to `out`.
  auto result = capture::ReplayCapture(
      {.in = opts.in,
       .out = opts.out,
       .uid = opts.uid,
       .alliance = opts.alliance,
       .expected_server = {},
       .expected_alliance_tag = {},
       .database = {},
       .progress = stderr});
  if (!result) return std::unexpected(std::move(result.error()));
  out << capture::ReplayResultJson(*result) << "\n";
  // Part of the capture could not be read: the record says what was stored, the error what
  // was lost, and the exit status that the run was not whole.
  if (result->damage.Any()) return std::unexpected(capture::DamagedCaptureError(opts.in, result->damage));
  return base::Ok();
}

base::Status ImportJsonl(const ImportOptions& opts, std::ostream& out) {
  auto lock = storage::DataRootLock::Acquire(opts.data_dir, "import-jsonl", !opts.no_wait, NoteDataRootWait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return capture::ImportDecodedJsonl(opts.in, opts.data_dir, opts.uid, out, stderr);
}

}  // namespace ostvald::app

// The sub-commands behind the entry point, with their options as parsed from the flags.
// Each returns at most one error, which the entry point prints.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"

namespace ostvald::app {

struct ReplayOptions {
  std::string in;
  std::string out;
  std::string uid;
  std::string alliance;
  bool no_wait = false;  // refuse, rather than wait, when another command holds the data folder
};

struct CaptureOptions {
  std::string out;
  std::string raw_dir;
  bool keep_raw = false;
  std::string uid;
  std::string alliance;
  bool no_wait = false;
};

struct ImportOptions {
  std::string in;
  std::string data_dir;
  std::string uid;
  bool no_wait = false;
};

base::Status ServeCompanion(std::ostream& out);
base::Status Status(std::ostream& out);
base::Status Selftest(std::ostream& out);
base::Status Replay(const ReplayOptions& opts, std::ostream& out);
base::Status Capture(const CaptureOptions& opts, std::ostream& out);
base::Status ImportJsonl(const ImportOptions& opts, std::ostream& out);

// Says on standard error that the command waits for another one that holds its data folder.
void NoteDataRootWait(const std::string& line);

}  // namespace ostvald::app

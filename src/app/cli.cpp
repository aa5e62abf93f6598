/*
 * Turns the command line into one sub-command run and an exit status. The first argument selects a
 * runner and registers its flags in a FlagSet; parsing then fills the values that the runner reads
 * through references. The order is therefore define, parse, run, and the FlagSet must outlive the
 * runner. Parse and run errors both end in a prefixed line and status 1, while an unknown name
 * stops earlier with status 2.
 */
#include "app/cli.h"

#include <functional>
#include <ostream>

#include "app/commands.h"
#include "app/flags.h"

#ifndef OSTVALD_DEFAULT_UID
// A build may define this to preset the -uid default of replay, capture and import-jsonl.
#define OSTVALD_DEFAULT_UID ""
#endif

namespace ostvald::app {
namespace {

constexpr const char* kUsage =
    "usage: ostvald-observer <ui|status|selftest|replay|capture|import-jsonl> [options]";
constexpr const char* kDefaultUid = OSTVALD_DEFAULT_UID;
constexpr const char* kDefaultOut = "data/sessions/latest.jsonl";
constexpr const char* kNoWaitHelp = "fail at once when another command is using the data folder, instead of waiting";

using Runner = std::function<base::Status(std::ostream&)>;

// Defines the sub-command's flags on `flags` and returns what runs it once they are parsed.
// An unknown name gives an empty runner.
Runner Define(const std::string& name, FlagSet& flags) {
  if (name == "ui") return [](std::ostream& out) { return ServeCompanion(out); };
  if (name == "status") return [](std::ostream& out) { return Status(out); };
  if (name == "selftest") return [](std::ostream& out) { return Selftest(out); };
  if (name == "replay") {
    auto& in = flags.String("in", "", "local PCAP or PCAPNG file");
    auto& out_path = flags.String("out", kDefaultOut, "temporary per-session decoded JSONL");
    auto& uid = flags.String("uid", kDefaultUid, "allowed disposable UID safety guard");
    auto& alliance = flags.String("alliance", "", "optional own alliance override (normally auto-detected)");
    auto& no_wait = flags.Bool("no-wait", false, kNoWaitHelp);
    // The captures are references into the FlagSet, not copies: they still hold the defaults here,
    // and Parse overwrites them before the runner is called.
    return [&in, &out_path, &uid, &alliance, &no_wait](std::ostream& out) {
      // The braces fill ReplayOptions by position, so the order must follow the fields of the
      // struct; two swapped strings would still compile.
      return Replay({in, out_path, uid, alliance, no_wait}, out);
    };
  }
  if (name == "capture") {
    auto& out_path = flags.String("out", kDefaultOut, "temporary per-session decoded JSONL");
    auto& raw_dir = flags.String("raw-dir", "data/raw", "temporary local raw-capture directory");
    auto& keep_raw = flags.Bool("keep-raw", false, "keep raw PCAP locally (SENSITIVE; development only)");
    auto& uid = flags.String("uid", kDefaultUid, "allowed disposable UID safety guard");
    auto& alliance = flags.String("alliance", "", "optional own alliance override (normally auto-detected)");
    auto& no_wait = flags.Bool("no-wait", false, kNoWaitHelp);
    return [&out_path, &raw_dir, &keep_raw, &uid, &alliance, &no_wait](std::ostream& out) {
      return Capture({out_path, raw_dir, keep_raw, uid, alliance, no_wait}, out);
    };
  }
  if (name == "import-jsonl") {
    auto& in = flags.String("in", "", "previously decoded local observation JSONL");
    auto& data_dir = flags.String("data-dir", "data", "local companion data directory");
    auto& uid = flags.String("uid", kDefaultUid, "allowed disposable UID");
    auto& no_wait = flags.Bool("no-wait", false, kNoWaitHelp);
    return [&in, &data_dir, &uid, &no_wait](std::ostream& out) {
      return ImportJsonl({in, data_dir, uid, no_wait}, out);
    };
  }
  return {};
}

}  // namespace

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    if (auto s = ServeCompanion(out); !s) {
      err << "QUORVAN Companion: " << s.error().text() << "\n";
      return kExitError;
    }
    return kExitOk;
  }
  const std::string& name = args[0];
  FlagSet flags(name);
  Runner run = Define(name, flags);
  if (!run) {
    err << kUsage << "\n";
    return kExitUsage;
  }
  // The temporary argument list may die after this call, because Parse copies the values it keeps.
  base::Status result = flags.Parse({args.begin() + 1, args.end()});
  if (!result) {
    // A help request prints only the usage here, but it still counts as an error below: the
    // prefixed line follows and the status is 1.
    if (!result.error().Is(kHelpRequested)) err << result.error().text() << "\n";
    err << flags.Usage();
  } else {
    result = run(out);
  }
  // Flushed first, so that buffered output comes ahead of the error line below.
  out.flush();
  if (!result) {
    err << "ostvald-observer: " << result.error().text() << "\n";
    return kExitError;
  }
  return kExitOk;
}

}  // namespace ostvald::app

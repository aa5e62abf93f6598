#include "app/commands.h"

#include <ostream>

namespace ostvald::app {
namespace {

// Sub-commands whose machinery is not part of this build yet say so plainly.
base::Status NotAvailable(std::string_view name) {
  return base::Failf("{} is not available in this build yet", name);
}

}  // namespace

base::Status serveCompanion(std::ostream&) { return NotAvailable("ui"); }
base::Status capture(const CaptureOptions&, std::ostream&) { return NotAvailable("capture"); }

base::Status replay(const ReplayOptions& opts, std::ostream&) {
  if (opts.in.empty()) return base::Fail("-in is required");
  return NotAvailable("replay");
}

base::Status importJSONL(const ImportOptions&, std::ostream&) { return NotAvailable("import-jsonl"); }

}  // namespace ostvald::app

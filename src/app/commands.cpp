#include "app/commands.h"

#include <ostream>

namespace ostvald::app {
namespace {

// Sub-commands whose machinery is not part of this build yet say so plainly.
base::Status NotAvailable(std::string_view name) {
  return base::Failf("{} is not available in this build yet", name);
}

}  // namespace

base::Status ServeCompanion(std::ostream&) { return NotAvailable("ui"); }

}  // namespace ostvald::app

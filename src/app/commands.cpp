/*
 * Runs the companion with a context tied to SIGINT and SIGTERM for the whole call.
 */
#include "app/commands.h"

#include <ostream>

#include "app/interrupt.h"
#include "companion/serve.h"

namespace ostvald::app {

base::Status ServeCompanion(std::ostream& out) {
  SignalContext interrupted({SIGINT, SIGTERM});
  return companion::ServeCompanion(out, interrupted.ctx());
}

}  // namespace ostvald::app

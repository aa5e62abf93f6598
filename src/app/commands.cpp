#include "app/commands.h"

#include <ostream>

#include "app/interrupt.h"
#ifndef _WIN32
#include "companion/serve.h"
#endif

namespace ostvald::app {

#ifdef _WIN32
base::Status ServeCompanion(std::ostream&) { return base::Fail("ui is not available in the Windows build yet"); }
#else
base::Status ServeCompanion(std::ostream& out) {
  SignalContext interrupted({SIGINT, SIGTERM});
  return companion::ServeCompanion(out, interrupted.ctx());
}
#endif

}  // namespace ostvald::app

// A cancellation that ends when the user interrupts the program from its console: SIGINT
// on Linux, the console's Ctrl+C, Ctrl+Break and close events on Windows. The hook is
// installed while the object lives; one at a time per process.
#pragma once

#include <memory>

#include "base/context.h"

namespace ostvald::platform {

class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& ctx() const;

  // What the platform's side keeps while the hook is installed.
  struct Hook;

 private:
  std::unique_ptr<Hook> hook_;
};

}  // namespace ostvald::platform

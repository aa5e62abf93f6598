// The console's control events arrive on a thread of their own; the handler cancels the
// context of the hook in force and reports the event handled, so that the process is not
// ended before the capture has closed its files.
#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

namespace ostvald::platform {

struct InterruptContext::Hook {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
};

namespace {

std::atomic<InterruptContext::Hook*> active{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (auto* h = active.load()) {
        h->ctx.Cancel();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptContext::InterruptContext() : hook_(std::make_unique<Hook>()) {
  active.store(hook_.get());
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptContext::~InterruptContext() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  active.store(nullptr);
}

const base::Context& InterruptContext::ctx() const { return hook_->ctx; }

}  // namespace ostvald::platform

// SIGINT is blocked in this thread and in the threads started while the hook is installed,
// and taken by a watcher; the hook is released (the old mask restored) when the object goes.
#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <thread>

namespace ostvald::platform {

struct InterruptContext::Hook {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  sigset_t set{};
  sigset_t old{};
  std::jthread watcher;
};

InterruptContext::InterruptContext() : hook_(std::make_unique<Hook>()) {
  Hook* h = hook_.get();
  sigemptyset(&h->set);
  sigaddset(&h->set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &h->set, &h->old);
  h->watcher = std::jthread([h](std::stop_token stop) {
    const timespec wait{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&h->set, nullptr, &wait) == SIGINT) h->ctx.Cancel();
    }
  });
}

InterruptContext::~InterruptContext() {
  hook_->watcher.request_stop();
  hook_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &hook_->old, nullptr);
}

const base::Context& InterruptContext::ctx() const { return hook_->ctx; }

}  // namespace ostvald::platform

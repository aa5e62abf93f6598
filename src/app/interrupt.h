// A cancellation that ends when the process receives one of the given signals (Ctrl+C, a
// termination request). The signals are blocked in this thread and in the threads started
// while the object lives, and taken by a watcher; the old mask comes back when it goes.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>
#include <thread>

#include "base/context.h"

namespace ostvald::app {

class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int> signals)
      : ctx_(base::Context::WithCancel(base::Context::Background())) {
    sigemptyset(&set_);
    for (int s : signals) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    watcher_ = std::jthread([this](std::stop_token stop) {
      const timespec wait{0, 100 * 1000 * 1000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &wait) > 0) ctx_.Cancel();
      }
    });
  }
  ~SignalContext() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  sigset_t set_{};
  sigset_t old_{};
  std::jthread watcher_;
};

}  // namespace ostvald::app

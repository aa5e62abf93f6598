// A cancellation that ends when the process receives one of the given signals (Ctrl+C, a
// termination request). The signals are blocked in this thread and in the threads started
// while the object lives, and taken by a watcher; the old mask comes back when it goes.
#pragma once

#include <signal.h>

#include <initializer_list>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <pthread.h>
#include <time.h>

#include <thread>
#endif

#include "base/context.h"

namespace ostvald::app {

#ifdef _WIN32
// Windows has no signals to block: the console's Ctrl+C, Ctrl+Break and close events stand
// for them, arriving on a thread of their own. The handler cancels the context in force and
// reports the event handled, so that the process is not ended before its files are closed.
class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int>) : ctx_(base::Context::WithCancel(base::Context::Background())) {
    Active().store(&ctx_);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  ~SignalContext() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    Active().store(nullptr);
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  static std::atomic<base::Context*>& Active() {
    static std::atomic<base::Context*> active{nullptr};
    return active;
  }
  static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    base::Context* ctx = Active().load();
    if (ctx == nullptr) return FALSE;
    ctx->Cancel();
    return TRUE;
  }

  base::Context ctx_;
};
#else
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
#endif

}  // namespace ostvald::app

// Cancels a context when the scope ends, on every way out: a background task's "done"
// context, which others wait on, ends with the task whatever ends the task.
#pragma once

#include "base/context.h"

namespace ostvald::base {

class CancelAtExit {
 public:
  explicit CancelAtExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelAtExit() { ctx_.Cancel(); }
  CancelAtExit(const CancelAtExit&) = delete;
  CancelAtExit& operator=(const CancelAtExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace ostvald::base

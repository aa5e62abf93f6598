/*
 * Builds chains of errors in which each new error shares ownership of an immutable cause, so
 * copying an error never copies its chain.
 */
#include "base/error.h"

namespace ostvald::base {

Error Error::Wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.text_);
  // The move comes last because the line above still reads the cause's text.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Mark(const ErrorKind& kind, Error cause) {
  Error e(cause.text_, kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorKind& kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (*e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace ostvald::base

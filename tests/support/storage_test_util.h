// What the store's tests share: a background context, opening a store or failing the test
// by exception, times written as RFC 3339 text, and unwrapping a result that must be there.
// Header-only, so that only tests that link the storage module pull the store in.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/store.h"

namespace ostvald::testsupport {

inline const base::Context kCtx = base::Context::Background();

inline storage::Store OpenOrDie(const std::filesystem::path& p) {
  auto s = storage::Store::Open(p);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// A valid RFC 3339 text as a time.
inline base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace ostvald::testsupport

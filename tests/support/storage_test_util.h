// What the store's tests share: a background context, opening a store or failing the test
// by exception, times written as RFC 3339 text, unwrapping a result that must be there, and
// storing one squad sighting at a given second of a game day.
// Header-only, so that only tests that link the storage module pull the store in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/store.h"
#include "support/storage_fixtures.h"

namespace ostvald::testsupport {

inline const base::Context kCtx = base::Context::Background();

inline storage::Store OpenOrDie(const std::filesystem::path& p) {
  auto s = storage::Store::Open(p);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

// A valid RFC 3339 text as a time.
inline base::Time At(const char* rfc3339) { return *base::ParseRfc3339(rfc3339); }

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

inline constexpr int64_t kDay = 86400;
inline constexpr int64_t kDayStart = 1797386400;  // 2026-12-16T02:00:00Z, the start of a game day

// Stores one squad's power, seen at `unix`, under an id of its own.
inline void Saw(storage::Store& s, const std::string& owner, int64_t slot, int64_t power, int64_t unix) {
  observe::Observation o = MakeSighting({.owner = owner, .slot = slot, .power = power, .timestamp_unix = unix});
  o.uuid = "m-" + owner + "-" + std::to_string(slot) + "-" + std::to_string(unix);
  ASSERT_TRUE(s.Save(kCtx, o, "", "").value_or(false)) << o.uuid;
}

}  // namespace ostvald::testsupport

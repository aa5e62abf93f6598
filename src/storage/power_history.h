// One player's squad power over the capture season, read from the stored formations: every
// sighting of each squad (slot 1-4) with a power, oldest first. A squad seen more often than
// kMaxPowerPointsPerSquad is thinned to its strongest sighting per game day, and the newest
// days are kept, so a long season stays a small answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "storage/store.h"

namespace ostvald::storage {

inline constexpr size_t kMaxPowerPointsPerSquad = 300;

struct PowerPoint {
  std::string at;  // RFC 3339 in UTC
  int64_t power = 0;
  bool operator==(const PowerPoint&) const = default;
};

struct SquadPowerHistory {
  int64_t slot = 0;
  std::vector<PowerPoint> points;
  bool daily = false;  // thinned to the strongest sighting per game day
};

struct PowerHistory {
  std::string uid;
  std::vector<SquadPowerHistory> squads;  // by slot; squads never seen are absent
};

// The history of `owner_uid` since the store's season marker (every stored sighting when no
// season has been marked). Rows whose time does not read as RFC 3339 are left out.
base::Result<PowerHistory> ReadPowerHistory(Store& store, const base::Context& ctx, std::string_view owner_uid);

// {"uid":…,"squads":[{"slot":1,"points":[{"at":…,"power":…},…]},…]}, with "daily":true on
// a thinned squad.
void WriteJson(base::JsonWriter& w, const PowerHistory& v);

}  // namespace ostvald::storage

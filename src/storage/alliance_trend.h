// The alliance's squads over the capture season, read from the stored formations: each
// member squad's power at its newest sighting and at its newest sighting a week before, and
// the alliance's total squad power at the end of each game day, every squad counted at its
// newest sighting up to that day. The officer's trend plots and squad table draw from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "storage/sqlite.h"
#include "storage/store.h"

namespace ostvald::storage {

// A year of game days at most; older days of a longer season are left out.
inline constexpr size_t kMaxTrendDays = 400;

struct SquadTrend {
  std::string uid;
  std::string name;  // the player's stored name; empty when unknown
  int64_t slot = 0;
  int64_t power = 0;           // at the newest sighting
  std::string at;              // the newest sighting, RFC 3339 in UTC
  int64_t week_ago_power = 0;  // at the newest sighting a week or more before now; 0 when none
  bool operator==(const SquadTrend&) const = default;
};

struct AllianceDayTotal {
  std::string day;     // the game day (it begins at 02:00 UTC) as YYYY-MM-DD
  int64_t power = 0;   // the sum of every squad seen so far at its newest power
  int64_t squads = 0;  // how many squads that sum counts
  bool operator==(const AllianceDayTotal&) const = default;
};

struct AllianceTrend {
  std::vector<SquadTrend> squads;     // strongest first
  std::vector<AllianceDayTotal> days;  // oldest first, one per game day from the first sighting to now
};

// The index on observations(id, owner_uid, observed_at, power) the trend reads its sightings
// from; a look-up of an observation's owner and time by id reads it alone (INDEXED BY it).
#define OSTVALD_SIGHTING_INDEX "observations_sighting_idx"
// Creates it and the index on formations(observation_id, squad_slot, power) the trend reads
// (schema step of the opening sequence).
base::Status EnsureAllianceTrendSchema(sqlite::Connection& db);

// The trend since the store's season marker (every stored sighting when none is marked).
// Rows whose time does not read as RFC 3339 are left out.
base::Result<AllianceTrend> ReadAllianceTrend(Store& store, const base::Context& ctx, base::Time now);

// {"squads":[{"uid","name","slot","power","at","weekAgoPower"}…],"days":[{"day","power","squads"}…]}
void WriteJson(base::JsonWriter& w, const AllianceTrend& v);
// The same two fields, into an object the caller has begun.
void WriteFields(base::JsonWriter& w, const AllianceTrend& v);

}  // namespace ostvald::storage

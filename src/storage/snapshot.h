// The read side of the formation store: the status snapshot (identity, counts, each
// player's current formation per squad slot, the season's best formations and the per-slot
// counts by formation source).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "observe/observation.h"
#include "storage/store.h"

namespace ostvald::storage {

struct SquadSourceStats {
  int64_t march = 0;
  int64_t rally = 0;
  int64_t truck = 0;
  int64_t total_rm = 0;  // march + rally
  int64_t all = 0;
  bool operator==(const SquadSourceStats&) const = default;
};

struct Snapshot {
  observe::Identity identity;
  int64_t observation_count = 0;
  int64_t unique_players = 0;
  int64_t formations = 0;
  std::vector<observe::Observation> observations;        // null in JSON when empty
  std::vector<observe::Observation> season_observations;  // omit
  std::array<SquadSourceStats, 5> squad_sources{};        // by squad slot; entry 0 stays zero
  std::string season_started_at;                           // omit
};

// A snapshot read: what was built, and the error that ended the read early, if any.
struct SnapshotRead {
  Snapshot snapshot;
  base::Status status;
};

// limit <= 0 means no limit on the two observation lists.
SnapshotRead TakeSnapshot(Store& store, const base::Context& ctx, int64_t limit);
// The strongest formation per (owner, slot) seen since `since`, newest first; no list when
// `since` is blank.
base::Result<std::vector<observe::Observation>> BestFormationsSince(Store& store, const base::Context& ctx,
                                                                    std::string_view since, int64_t limit);
void FillSquadSourceStats(Snapshot& snapshot);
// Counts one formation of a squad slot (1–4; others are not counted) by its source: scout,
// gather and home count only in `all`; truck, rally and anything else (a march) also in theirs.
void CountSquadSource(std::array<SquadSourceStats, 5>& stats, int64_t squad_slot, std::string_view source);

void WriteJson(base::JsonWriter& w, const SquadSourceStats& v);
void WriteJson(base::JsonWriter& w, const Snapshot& v);

}  // namespace ostvald::storage

// The table of the season's best formation per (owner, squad slot) since the season marker,
// maintained by the opening sequence; the status snapshot reads its season list from it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

// Creates season_best and season_best_marker (schema step of the opening sequence).
base::Status EnsureSeasonBestSchema(sqlite::Connection& db);

// Brings the table up to date: in full when it was computed for another marker (or never),
// otherwise for the slots in temp.maintenance_scope when `slots_due`.
base::Status MaintainSeasonBest(sqlite::Connection& db, bool slots_due);

// True when the table holds the list for `marker` (trimmed), so it can be read instead of
// ranking the season anew.
base::Result<bool> SeasonBestCurrent(sqlite::Connection& db, std::string_view marker);

}  // namespace ostvald::storage

#include "storage/status_version.h"

namespace ostvald::storage {
namespace {

// A bump per changed row; the counters are one row, so an import of many lines costs one small
// update per row written.
#define OSTVALD_BUMP_ON_OP(TABLE, COUNTER, OP)                                                  \
  "CREATE TRIGGER IF NOT EXISTS status_changes_" TABLE "_" OP " AFTER " OP " ON " TABLE         \
  " BEGIN UPDATE status_changes SET " COUNTER " = " COUNTER " + 1 WHERE singleton = 1; END;"
#define OSTVALD_BUMP_ON(TABLE, COUNTER)                                                \
  OSTVALD_BUMP_ON_OP(TABLE, COUNTER, "INSERT") OSTVALD_BUMP_ON_OP(TABLE, COUNTER, "UPDATE") \
  OSTVALD_BUMP_ON_OP(TABLE, COUNTER, "DELETE")

// Every table a status read looks at: those of the snapshot and the virus data count in
// "formations", the boards in "boards". The formations' hero and soldier rows change only
// with their observation; the season_best table only with the observations or the marker.
constexpr const char* kStatusChangesSchema =
    "CREATE TABLE IF NOT EXISTS status_changes (singleton INTEGER PRIMARY KEY CHECK(singleton = 1),"
    " formations INTEGER NOT NULL, boards INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO status_changes (singleton, formations, boards) VALUES (1, 0, 0);"
    OSTVALD_BUMP_ON("observations", "formations")
    OSTVALD_BUMP_ON("players", "formations")
    OSTVALD_BUMP_ON("formations", "formations")
    OSTVALD_BUMP_ON("current_formations", "formations")
    OSTVALD_BUMP_ON("confirmed_hwm", "formations")
    OSTVALD_BUMP_ON("capture_meta", "formations")
    OSTVALD_BUMP_ON("observer_identity", "formations")
    OSTVALD_BUMP_ON("initiator_virus", "formations")
    OSTVALD_BUMP_ON("virus_stats", "formations")
    OSTVALD_BUMP_ON("bookkeeping_blobs", "boards")
    OSTVALD_BUMP_ON("canyon_event", "boards")
    OSTVALD_BUMP_ON("canyon_participants", "boards")
    OSTVALD_BUMP_ON("canyon_time_slots", "boards")
    OSTVALD_BUMP_ON("desert_event", "boards")
    OSTVALD_BUMP_ON("desert_participants", "boards")
    OSTVALD_BUMP_ON("desert_time_slots", "boards")
    OSTVALD_BUMP_ON("member_list_meta", "boards")
    OSTVALD_BUMP_ON("member_list_rows", "boards")
    OSTVALD_BUMP_ON("vs_day_meta", "boards")
    OSTVALD_BUMP_ON("vs_day_rows", "boards");

}  // namespace

base::Status EnsureStatusVersionSchema(sqlite::Connection& db) { return db.ExecScript(kStatusChangesSchema); }

base::Result<StatusVersions> ReadStatusVersions(sqlite::Connection& db) {
  auto stmt = db.Prepare("SELECT formations, boards FROM status_changes WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return StatusVersions{};
  return StatusVersions{stmt->Int(0), stmt->Int(1)};
}

}  // namespace ostvald::storage

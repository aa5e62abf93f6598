#include "storage/status_version.h"

namespace ostvald::storage {
namespace {

// One statement-sized bump per changed row; the counter is a single row, so an import of many
// lines costs one small update per row written.
#define OSTVALD_BUMP_ON_OP(TABLE, OP)                                                   \
  "CREATE TRIGGER IF NOT EXISTS status_version_" TABLE "_" OP " AFTER " OP " ON " TABLE \
  " BEGIN UPDATE status_version SET version = version + 1 WHERE singleton = 1; END;"
#define OSTVALD_BUMP_ON(TABLE) \
  OSTVALD_BUMP_ON_OP(TABLE, "INSERT") OSTVALD_BUMP_ON_OP(TABLE, "UPDATE") OSTVALD_BUMP_ON_OP(TABLE, "DELETE")

// Every table a status read looks at (the formation lists, the counts, the peaks, the
// season marker, the identity and the boards). The formations' hero and soldier rows change
// only with their observation.
constexpr const char* kStatusVersionSchema =
    "CREATE TABLE IF NOT EXISTS status_version (singleton INTEGER PRIMARY KEY CHECK(singleton = 1),"
    " version INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO status_version (singleton, version) VALUES (1, 0);"
    OSTVALD_BUMP_ON("observations")
    OSTVALD_BUMP_ON("players")
    OSTVALD_BUMP_ON("formations")
    OSTVALD_BUMP_ON("current_formations")
    OSTVALD_BUMP_ON("confirmed_hwm")
    OSTVALD_BUMP_ON("capture_meta")
    OSTVALD_BUMP_ON("observer_identity")
    OSTVALD_BUMP_ON("bookkeeping_blobs")
    OSTVALD_BUMP_ON("canyon_event")
    OSTVALD_BUMP_ON("canyon_participants")
    OSTVALD_BUMP_ON("canyon_time_slots")
    OSTVALD_BUMP_ON("desert_event")
    OSTVALD_BUMP_ON("desert_participants")
    OSTVALD_BUMP_ON("desert_time_slots")
    OSTVALD_BUMP_ON("initiator_virus")
    OSTVALD_BUMP_ON("member_list_meta")
    OSTVALD_BUMP_ON("member_list_rows")
    OSTVALD_BUMP_ON("virus_stats")
    OSTVALD_BUMP_ON("vs_day_meta")
    OSTVALD_BUMP_ON("vs_day_rows");

}  // namespace

base::Status EnsureStatusVersionSchema(sqlite::Connection& db) { return db.ExecScript(kStatusVersionSchema); }

base::Result<int64_t> StatusVersion(sqlite::Connection& db) {
  auto stmt = db.Prepare("SELECT version FROM status_version WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int(0) : 0;
}

}  // namespace ostvald::storage

// The season's best formation per (owner, squad slot), kept as a table. Ranking every
// observation since the season marker reads the whole observations table (the stored lines sit
// in its rows), seconds on a season-sized store and longer as the season grows; the status
// page needs the list every few seconds. The table is recomputed for the slots the change log
// marks, with the rest of the maintenance, and in full when the season marker moves; the
// marker it was computed for is kept beside it.
#include "storage/season_best.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;

namespace {

constexpr const char* kSeasonBestSchema =
    "CREATE TABLE IF NOT EXISTS season_best (owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL,"
    " observation_id TEXT NOT NULL, PRIMARY KEY(owner_uid, squad_slot)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS season_best_marker (singleton INTEGER PRIMARY KEY CHECK(singleton = 1),"
    " marker TEXT NOT NULL);";

// The ranking of the snapshot's season list: strongest first, then newest; the candidates are
// either every slot or the slots of temp.maintenance_scope.
#define OSTVALD_SEASON_BEST_INSERT(CANDIDATES, MARKER)                                           \
  "INSERT INTO season_best (owner_uid, squad_slot, observation_id)"                               \
  " SELECT owner_uid, squad_slot, id FROM ("                                                      \
  "  SELECT o.owner_uid, f.squad_slot, o.id, row_number() OVER (PARTITION BY o.owner_uid, f.squad_slot" \
  "   ORDER BY COALESCE(f.power, o.power, 0) DESC, datetime(o.observed_at) DESC) AS rn"           \
  "  FROM " CANDIDATES                                                                            \
  "   AND f.squad_slot BETWEEN 1 AND 4 AND o.owner_uid IS NOT NULL AND o.owner_uid <> ''"        \
  "   AND datetime(o.observed_at) >= datetime(" MARKER "))"                                       \
  " WHERE rn = 1"

constexpr const char* kRecomputeAll =
    OSTVALD_SEASON_BEST_INSERT("observations o JOIN formations f ON f.observation_id = o.id WHERE 1", "?");
constexpr const char* kRecomputeScoped = OSTVALD_SEASON_BEST_INSERT(
    "temp.maintenance_scope s CROSS JOIN observations o CROSS JOIN formations f"
    " WHERE o.owner_uid = s.owner_uid AND f.observation_id = o.id AND f.squad_slot = s.squad_slot",
    "(SELECT marker FROM season_best_marker WHERE singleton = 1)");
constexpr const char* kForgetScoped =
    "DELETE FROM season_best WHERE EXISTS (SELECT 1 FROM temp.maintenance_scope s"
    " WHERE s.owner_uid = season_best.owner_uid AND s.squad_slot = season_best.squad_slot)";

Result<std::optional<std::string>> StoredMarker(sqlite::Connection& db) {
  auto stmt = db.Prepare("SELECT marker FROM season_best_marker WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return stmt->Text(0);
}

Result<std::string> CurrentMarker(sqlite::Connection& db) {
  auto value = sqlite::QueryText(db, "SELECT value FROM capture_meta WHERE key = ?", "season_started_at");
  if (!value) return std::unexpected(value.error());
  return std::string(base::TrimSpace(value->value_or("")));
}

Status RecomputeAll(sqlite::Connection& db, const std::string& marker) {
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.ExecScript("DELETE FROM season_best"); !st) return st;
  if (!marker.empty()) {
    auto stmt = db.Prepare(kRecomputeAll);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->Bind(1, marker).Exec(); !st) return st;
  }
  auto stmt = db.Prepare("INSERT OR REPLACE INTO season_best_marker (singleton, marker) VALUES (1, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->Bind(1, marker).Exec(); !st) return st;
  return tx->Commit();
}

}  // namespace

Status EnsureSeasonBestSchema(sqlite::Connection& db) { return db.ExecScript(kSeasonBestSchema); }

Status MaintainSeasonBest(sqlite::Connection& db, bool slots_due) {
  auto current = CurrentMarker(db);
  if (!current) return base::WrapFail("season best formations", current.error());
  auto stored = StoredMarker(db);
  if (!stored) return base::WrapFail("season best formations", stored.error());
  if (!*stored || **stored != *current) {
    if (auto st = RecomputeAll(db, *current); !st) return base::WrapFail("season best formations", st.error());
    return {};
  }
  if (!slots_due) return {};
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return base::WrapFail("season best formations", tx.error());
  if (auto st = db.ExecScript(kForgetScoped); !st) return base::WrapFail("season best formations", st.error());
  if (!current->empty()) {
    if (auto st = db.ExecScript(kRecomputeScoped); !st) return base::WrapFail("season best formations", st.error());
  }
  if (auto st = tx->Commit(); !st) return base::WrapFail("season best formations", st.error());
  return {};
}

Result<bool> SeasonBestCurrent(sqlite::Connection& db, std::string_view marker) {
  auto stored = StoredMarker(db);
  if (!stored) return std::unexpected(stored.error());
  return *stored && **stored == base::TrimSpace(marker);
}

}  // namespace ostvald::storage

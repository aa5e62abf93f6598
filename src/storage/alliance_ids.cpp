// Alliance ids in the store's rows. The game sends one alliance's id in both letter cases and
// ids are compared ignoring case everywhere else, so the store keeps them folded to lower
// case: one alliance is one row, and its players are not split between two. The observation
// lines (raw_json) keep the id as it came.
#include "base/text.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

std::string FoldAllianceId(std::string_view id) { return base::LowerAscii(id); }

namespace {

constexpr const char* kFoldedMarker = "alliance_ids_folded_v1";

// Each mixed-case alliance row is merged into its lower-case row: a non-empty name, tag or
// icon is never replaced by an empty one, and between two non-empty ones the newer wins.
constexpr const char* kFoldAllianceIds =
    "INSERT INTO alliances (id, name, abbr, icon, updated_at)"
    " SELECT lower(id), name, abbr, icon, updated_at FROM alliances WHERE id <> lower(id) ORDER BY updated_at"
    " ON CONFLICT(id) DO UPDATE SET"
    "  name = CASE WHEN COALESCE(excluded.name, '') <> '' AND (COALESCE(alliances.name, '') = ''"
    "   OR excluded.updated_at >= alliances.updated_at) THEN excluded.name ELSE alliances.name END,"
    "  abbr = CASE WHEN COALESCE(excluded.abbr, '') <> '' AND (COALESCE(alliances.abbr, '') = ''"
    "   OR excluded.updated_at >= alliances.updated_at) THEN excluded.abbr ELSE alliances.abbr END,"
    "  icon = CASE WHEN COALESCE(excluded.icon, '') <> '' AND (COALESCE(alliances.icon, '') = ''"
    "   OR excluded.updated_at >= alliances.updated_at) THEN excluded.icon ELSE alliances.icon END,"
    "  updated_at = max(alliances.updated_at, excluded.updated_at);"
    "UPDATE players SET alliance_id = lower(alliance_id) WHERE alliance_id <> lower(alliance_id);"
    "UPDATE observations SET alliance_id = lower(alliance_id) WHERE alliance_id <> lower(alliance_id);"
    "DELETE FROM alliances WHERE id <> lower(id);"
    "INSERT OR REPLACE INTO capture_meta (key, value) VALUES ('alliance_ids_folded_v1', '1');";

}  // namespace

// Once per database: stores written before the ids were folded are repaired in one
// transaction, so an interrupted repair is simply done again on the next open.
base::Status FoldStoredAllianceIds(sqlite::Connection& db) {
  auto done = sqlite::QueryText(db, "SELECT value FROM capture_meta WHERE key = ?", kFoldedMarker);
  if (!done) return std::unexpected(done.error());
  if (done->has_value()) return {};
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.ExecScript(kFoldAllianceIds); !st) return base::WrapFail("fold alliance ids", std::move(st.error()));
  return tx->Commit();
}

}  // namespace ostvald::storage

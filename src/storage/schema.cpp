// The core schema, the column migrations and the opening sequence.
#include <fmt/format.h>

#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Status;

namespace {

constexpr const char* kCoreSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS observer_identity (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  uid TEXT, name TEXT, server TEXT, alliance_id TEXT, alliance_name TEXT, alliance_abbr TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alliances (
  id TEXT PRIMARY KEY, name TEXT, abbr TEXT, icon TEXT, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS players (
  uid TEXT PRIMARY KEY, name TEXT, server TEXT, alliance_id TEXT, hq_level INTEGER,
  avatar_icon TEXT, avatar_icon_ver INTEGER, updated_at TEXT NOT NULL,
  FOREIGN KEY(alliance_id) REFERENCES alliances(id)
);
CREATE TABLE IF NOT EXISTS observations (
  id TEXT PRIMARY KEY, observed_at TEXT NOT NULL, command TEXT NOT NULL, relationship TEXT,
  owner_uid TEXT, alliance_id TEXT, march_uuid TEXT, rally_uuid TEXT, player_server INTEGER,
  alliance_name TEXT, alliance_abbr TEXT, alliance_icon TEXT, owner_icon TEXT,
  owner_icon_ver INTEGER, power INTEGER, cur_hp INTEGER, max_hp INTEGER, raw_json TEXT NOT NULL,
  FOREIGN KEY(owner_uid) REFERENCES players(uid),
  FOREIGN KEY(alliance_id) REFERENCES alliances(id)
);
CREATE INDEX IF NOT EXISTS observations_time_idx ON observations(observed_at DESC);
CREATE TABLE IF NOT EXISTS formations (
  observation_id TEXT PRIMARY KEY, classification TEXT NOT NULL, squad_slot INTEGER,
  formation_preset INTEGER, drone_type INTEGER, drone_level INTEGER, dominator_present INTEGER,
  dominator_type INTEGER, dominator_level INTEGER, dominator_raw_base64 TEXT, power INTEGER,
  cur_hp INTEGER, max_hp INTEGER,
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS formation_heroes (
  observation_id TEXT NOT NULL, position INTEGER NOT NULL, hero_id INTEGER NOT NULL,
  level INTEGER, tier INTEGER, rarity INTEGER, rank_level INTEGER, stars INTEGER,
  star_progress INTEGER, skills_json TEXT,
  PRIMARY KEY(observation_id, position),
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS current_formations (
  owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL, observation_id TEXT NOT NULL,
  march_uuid TEXT, rally_uuid TEXT, power INTEGER NOT NULL, updated_at TEXT NOT NULL,
  source_rank INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(owner_uid, squad_slot),
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS formation_soldiers (
  observation_id TEXT NOT NULL, position INTEGER NOT NULL, soldier_id INTEGER, unit_type TEXT,
  tier INTEGER, count INTEGER, data_json TEXT,
  PRIMARY KEY(observation_id, position),
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS raw_observation_refs (
  observation_id TEXT PRIMARY KEY, local_path TEXT NOT NULL,
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS capture_meta (
  key TEXT PRIMARY KEY, value TEXT NOT NULL
);
DELETE FROM formations WHERE observation_id IN (
  SELECT id FROM observations WHERE owner_uid IS NULL OR owner_uid = ''
);
)sql";

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* definition;
};

// Columns that older databases lack, in the order they were introduced.
constexpr ColumnMigration kColumnMigrations[] = {
    {"alliances", "icon", "TEXT"},
    {"players", "avatar_icon", "TEXT"},
    {"players", "avatar_icon_ver", "INTEGER"},
    {"players", "hq_level", "INTEGER"},
    {"observations", "player_server", "INTEGER"},
    {"observations", "alliance_name", "TEXT"},
    {"observations", "alliance_abbr", "TEXT"},
    {"observations", "alliance_icon", "TEXT"},
    {"observations", "owner_icon", "TEXT"},
    {"observations", "owner_icon_ver", "INTEGER"},
    {"formations", "drone_type", "INTEGER"},
    {"formations", "drone_level", "INTEGER"},
    {"formations", "dominator_present", "INTEGER"},
    {"formations", "dominator_type", "INTEGER"},
    {"formations", "dominator_level", "INTEGER"},
    {"formations", "dominator_raw_base64", "TEXT"},
    {"formation_heroes", "rarity", "INTEGER"},
    {"formation_heroes", "rank_level", "INTEGER"},
    {"formation_heroes", "stars", "INTEGER"},
    {"formation_heroes", "star_progress", "INTEGER"},
    {"current_formations", "source_rank", "INTEGER NOT NULL DEFAULT 0"},
};

// The best observation per (owner, slot) becomes the current formation of a slot that has
// none; scouting kinds never do. Slots that have one are left out before ranking: the insert
// would ignore them anyway, and ranking reads the stored JSON of every candidate many times
// over, which made this the slowest step of every open.
constexpr const char* kSeedCurrentFormations =
    "WITH missing AS MATERIALIZED ("
    "  SELECT o.id, o.owner_uid, f.squad_slot, o.march_uuid, o.rally_uuid, o.power, o.observed_at,"
    "   o.command, o.raw_json"
    "  FROM observations o JOIN formations f ON f.observation_id = o.id"
    "  WHERE o.owner_uid IS NOT NULL AND o.owner_uid <> '' AND f.squad_slot BETWEEN 1 AND 4"
    "   AND NOT EXISTS (SELECT 1 FROM current_formations c"
    "    WHERE c.owner_uid = o.owner_uid AND c.squad_slot = f.squad_slot))"
    " INSERT OR IGNORE INTO current_formations"
    " (owner_uid, squad_slot, observation_id, march_uuid, rally_uuid, power, updated_at, source_rank)"
    " SELECT owner_uid, squad_slot, id, march_uuid, rally_uuid, power, observed_at, source_rank FROM ("
    "  SELECT o.owner_uid, o.squad_slot, o.id, o.march_uuid, o.rally_uuid, o.power, o.observed_at,"
    "   " OSTVALD_SOURCE_RANK_SQL " AS source_rank,"
    "   row_number() OVER (PARTITION BY o.owner_uid, o.squad_slot ORDER BY"
    "    CASE WHEN " OSTVALD_TARGET_SQL " IN (17,19,22) THEN 0"
    "     WHEN " OSTVALD_TARGET_SQL " IN (1,2,7,10,11,14,33,50,109,194) THEN 3"
    "     WHEN " OSTVALD_TARGET_SQL " = 37 THEN 2"
    "     WHEN " OSTVALD_TARGET_SQL " IN (3,6) AND COALESCE(o.power,0) >= 100000 THEN 1"
    "     ELSE 0 END DESC,"
    "    " OSTVALD_SOURCE_RANK_SQL " DESC, o.power DESC, o.observed_at DESC) AS rn"
    "  FROM missing o"
    "  WHERE " OSTVALD_TARGET_SQL " NOT IN (17,19,22)"
    " ) WHERE rn = 1";

}  // namespace

Status ensureCoreSchema(sqlite::Connection& db) { return db.ExecScript(kCoreSchema); }

Status ensureColumn(sqlite::Connection& db, const char* table, const char* column, const char* definition) {
  auto stmt = db.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll(table, column);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (*row && stmt->Int(0) > 0) return {};
  // The only SQL built from text: names and definitions from the fixed table above.
  const std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition);
  return db.ExecScript(alter.c_str());
}

Status runColumnMigrations(sqlite::Connection& db) {
  for (const ColumnMigration& m : kColumnMigrations) {
    if (auto st = ensureColumn(db, m.table, m.column, m.definition); !st) return st;
  }
  return {};
}

Status seedCurrentFormations(sqlite::Connection& db) { return db.ExecScript(kSeedCurrentFormations); }

Status initStore(sqlite::Connection& db) {
  using Step = Status (*)(sqlite::Connection&);
  static constexpr Step kSteps[] = {
      ensureCoreSchema,
      runColumnMigrations,
      backfillFormationSourceRanks,
      purgeUnscopedWorldRows,
      initDesert,
      initCanyon,
      initVirus,
      initBookkeeping,
      ensureHWMSchema,
      [](sqlite::Connection& c) {
        return c.ExecScript("DELETE FROM current_formations WHERE squad_slot < 1 OR squad_slot > 4");
      },
      seedCurrentFormations,
      migrateConfirmedHWMFromLegacy,
      reconcileNearPeakCurrentFormations,
  };
  for (Step step : kSteps) {
    if (auto st = step(db); !st) return st;
  }
  return {};
}

}  // namespace ostvald::storage

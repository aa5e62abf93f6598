// The core schema, the column migrations and the opening sequence.
#include <fmt/format.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "storage/alliance_trend.h"
#include "storage/march_log.h"
#include "storage/season_best.h"
#include "storage/season_lists.h"
#include "storage/status_version.h"
#include "storage/store_internal.h"
#include "base/sys_file.h"

namespace ostvald::storage {

using base::Result;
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
)sql";

// Formations of observations without an owner are never kept.
constexpr const char* kDeleteOwnerlessFormations =
    "DELETE FROM formations WHERE observation_id IN ("
    "  SELECT id FROM observations WHERE owner_uid IS NULL OR owner_uid = '')";

// The maintenance statements of the opening sequence (seeding, reconciliation, source ranks,
// purge, ownerless formations) used to read every stored observation on every open, and the
// live session opens the store every few seconds: its cost grew with the square of the session.
// They only ever change an (owner, slot) whose rows changed since they last ran, so triggers
// note what changed, whoever wrote it (this process, another one, a plain SQLite shell), and
// each open maintains just those slots. A slot is one (owner, squad slot 1-4): its candidate
// observations, their formation and hero rows, and its current formation. Each open that finds
// something due starts a new generation and forgets, at its end, only the marks of older
// generations: a mark made meanwhile (by another connection, by the unit of work, by its own
// maintenance, which is then checked once more next time) stays. A slot already marked in the
// current generation is not written again, so an import of many lines adds one write per slot.
// maintenance_steps holds the whole-table steps that are due: "purge" (a world march without
// an alliance was written), "ownerless" (a formation of an observation without an owner), and
// "all" (maintain every slot: a database that predates the log).
// A missing generation row must not make writes fail: it reads as 0.
#define OSTVALD_GENERATION "COALESCE((SELECT gen FROM maintenance_generation WHERE singleton = 1), 0)"
#define OSTVALD_MARK_SLOT(OWNER, SLOT, FROM_WHERE)                                                \
  "INSERT INTO maintenance_slots (owner_uid, squad_slot, gen) SELECT " OWNER ", " SLOT ", "        \
  OSTVALD_GENERATION " " FROM_WHERE " AND " SLOT " BETWEEN 1 AND 4"                               \
  " ON CONFLICT(owner_uid, squad_slot) DO UPDATE SET gen = excluded.gen"                          \
  " WHERE maintenance_slots.gen IS NOT excluded.gen;"
#define OSTVALD_MARK_STEP(STEP, WHERE)                                                            \
  "INSERT INTO maintenance_steps (step, gen) SELECT '" STEP "', " OSTVALD_GENERATION " WHERE " WHERE \
  " ON CONFLICT(step) DO UPDATE SET gen = excluded.gen WHERE maintenance_steps.gen IS NOT excluded.gen;"
#define OSTVALD_UNSCOPED_MARCH(ROW) \
  "(" ROW ".command LIKE 'push.world.march%' AND COALESCE(" ROW ".alliance_id, '') = '')"
// The slot of an observation's formation; on a change or removal also the slots of the current
// formations that point at it (a new row has none: current formations follow their observation).
#define OSTVALD_MARK_FORMATION_OF(ROW)                                                            \
  OSTVALD_MARK_SLOT("COALESCE(" ROW ".owner_uid, '')", "squad_slot",                              \
                    "FROM formations WHERE observation_id = " ROW ".id")
#define OSTVALD_MARK_OBSERVATION(ROW)                                                             \
  OSTVALD_MARK_FORMATION_OF(ROW)                                                                  \
  OSTVALD_MARK_SLOT("owner_uid", "squad_slot", "FROM current_formations WHERE observation_id = " ROW ".id")
#define OSTVALD_MARK_FORMATION(ROW)                                                               \
  OSTVALD_MARK_SLOT("COALESCE(owner_uid, '')", ROW ".squad_slot", "FROM observations WHERE id = " ROW ".observation_id")
#define OSTVALD_MARK_HEROES_OF(ROW)                                                               \
  OSTVALD_MARK_SLOT("COALESCE(o.owner_uid, '')", "f.squad_slot",                                  \
                    "FROM observations o JOIN formations f ON f.observation_id = o.id"            \
                    " WHERE o.id = " ROW ".observation_id")
#define OSTVALD_OWNERLESS_FORMATION(ROW) \
  "EXISTS (SELECT 1 FROM observations WHERE id = " ROW ".observation_id AND COALESCE(owner_uid, '') = '')"

// A new observation marks something only when it is an unscoped march or a formation row
// already names it (written before it, by a tool without foreign keys). The trigger asks that
// first, in one look-up, and skips its statements otherwise: an import inserts observations
// by the thousand, and those statements found nothing to mark for any of them.
#define OSTVALD_OBSERVATION_INSERT_WHEN \
  " WHEN " OSTVALD_UNSCOPED_MARCH("NEW") " OR EXISTS (SELECT 1 FROM formations WHERE observation_id = NEW.id)"
#define OSTVALD_OBSERVATION_INSERT_TRIGGER(WHEN)                                                  \
  "maintenance_observation_insert AFTER INSERT ON observations" WHEN " BEGIN "                    \
  OSTVALD_MARK_STEP("purge", OSTVALD_UNSCOPED_MARCH("NEW"))                                       \
  OSTVALD_MARK_STEP("ownerless", "COALESCE(NEW.owner_uid, '') = ''"                               \
                    " AND EXISTS (SELECT 1 FROM formations WHERE observation_id = NEW.id)")       \
  OSTVALD_MARK_FORMATION_OF("NEW")                                                                \
  "END"

// The triggers that fire for nearly every row an import writes. An import writes their marks
// itself, once per batch (see TakeOverChangeMarks); every other writer leaves them to these.
#define OSTVALD_FORMATION_INSERT_TRIGGER                                                          \
  "maintenance_formation_insert AFTER INSERT ON formations BEGIN "                                \
  OSTVALD_MARK_STEP("ownerless", OSTVALD_OWNERLESS_FORMATION("NEW"))                              \
  OSTVALD_MARK_FORMATION("NEW")                                                                   \
  "END"
#define OSTVALD_HERO_INSERT_TRIGGER                                                               \
  "maintenance_hero_insert AFTER INSERT ON formation_heroes"                                      \
  " WHEN NOT EXISTS (SELECT 1 FROM formation_heroes WHERE observation_id = NEW.observation_id"     \
  "  AND position IS NOT NEW.position) BEGIN "                                                    \
  OSTVALD_MARK_HEROES_OF("NEW")                                                                   \
  "END"
#define OSTVALD_CURRENT_INSERT_TRIGGER                                                            \
  "maintenance_current_insert AFTER INSERT ON current_formations BEGIN "                          \
  OSTVALD_MARK_SLOT("NEW.owner_uid", "NEW.squad_slot", "WHERE 1")                                 \
  "END"
#define OSTVALD_CURRENT_UPDATE_TRIGGER                                                            \
  "maintenance_current_update AFTER UPDATE ON current_formations"                                 \
  " WHEN OLD.owner_uid IS NOT NEW.owner_uid OR OLD.squad_slot IS NOT NEW.squad_slot"              \
  "  OR OLD.observation_id IS NOT NEW.observation_id OR OLD.march_uuid IS NOT NEW.march_uuid"     \
  "  OR OLD.rally_uuid IS NOT NEW.rally_uuid OR OLD.power IS NOT NEW.power"                       \
  "  OR OLD.updated_at IS NOT NEW.updated_at OR OLD.source_rank IS NOT NEW.source_rank BEGIN "    \
  OSTVALD_MARK_SLOT("OLD.owner_uid", "OLD.squad_slot", "WHERE 1")                                 \
  OSTVALD_MARK_SLOT("NEW.owner_uid", "NEW.squad_slot", "WHERE 1")                                 \
  "END"

// Triggers whose statements were made cheaper without changing the marks they leave. A
// database whose trigger still has the earlier text (as SQLite keeps it) gets the new one.
struct RevisedTrigger {
  const char* name;
  const char* earlier;  // the earlier definition, as sqlite_master holds it
  const char* create;   // the current one
};
constexpr RevisedTrigger kRevisedTriggers[] = {
    {"maintenance_observation_insert", "CREATE TRIGGER " OSTVALD_OBSERVATION_INSERT_TRIGGER(""),
     "CREATE TRIGGER " OSTVALD_OBSERVATION_INSERT_TRIGGER(OSTVALD_OBSERVATION_INSERT_WHEN)},
};

constexpr const char* kMaintenanceLog =
    "CREATE TABLE IF NOT EXISTS maintenance_slots (owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL,"
    " gen INTEGER NOT NULL, PRIMARY KEY(owner_uid, squad_slot)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS maintenance_steps (step TEXT PRIMARY KEY, gen INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS maintenance_generation (singleton INTEGER PRIMARY KEY CHECK(singleton = 1),"
    " gen INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO maintenance_generation (singleton, gen) VALUES (1, 1);"
    // The slots of one owner, and the current formations that point at an observation, are
    // found through these indexes instead of a scan of the whole table on every change.
    "CREATE INDEX IF NOT EXISTS observations_owner_idx ON observations(owner_uid);"
    "CREATE INDEX IF NOT EXISTS current_formations_observation_idx ON current_formations(observation_id);"

    "CREATE TRIGGER IF NOT EXISTS " OSTVALD_OBSERVATION_INSERT_TRIGGER(OSTVALD_OBSERVATION_INSERT_WHEN) ";"
    // Only the columns the maintenance reads: a re-sighting that refreshes the alliance's
    // name or icon marks nothing.
    "CREATE TRIGGER IF NOT EXISTS maintenance_observation_update AFTER UPDATE ON observations"
    " WHEN OLD.id IS NOT NEW.id OR OLD.owner_uid IS NOT NEW.owner_uid OR OLD.alliance_id IS NOT NEW.alliance_id"
    "  OR OLD.command IS NOT NEW.command OR OLD.march_uuid IS NOT NEW.march_uuid"
    "  OR OLD.rally_uuid IS NOT NEW.rally_uuid OR OLD.power IS NOT NEW.power"
    "  OR OLD.observed_at IS NOT NEW.observed_at OR OLD.raw_json IS NOT NEW.raw_json BEGIN "
    OSTVALD_MARK_STEP("purge", OSTVALD_UNSCOPED_MARCH("NEW"))
    OSTVALD_MARK_STEP("ownerless", "COALESCE(NEW.owner_uid, '') = ''"
                      " AND EXISTS (SELECT 1 FROM formations WHERE observation_id = NEW.id)")
    OSTVALD_MARK_OBSERVATION("NEW")
    "END;"
    "CREATE TRIGGER IF NOT EXISTS maintenance_observation_moved AFTER UPDATE OF id, owner_uid ON observations"
    " WHEN OLD.id IS NOT NEW.id OR OLD.owner_uid IS NOT NEW.owner_uid BEGIN "
    OSTVALD_MARK_OBSERVATION("OLD")
    "END;"
    // Before: the formation of the row is still there to name its slot.
    "CREATE TRIGGER IF NOT EXISTS maintenance_observation_delete BEFORE DELETE ON observations BEGIN "
    OSTVALD_MARK_OBSERVATION("OLD")
    "END;"

    "CREATE TRIGGER IF NOT EXISTS " OSTVALD_FORMATION_INSERT_TRIGGER ";"
    "CREATE TRIGGER IF NOT EXISTS maintenance_formation_update AFTER UPDATE ON formations"
    " WHEN OLD.observation_id IS NOT NEW.observation_id OR OLD.squad_slot IS NOT NEW.squad_slot BEGIN "
    OSTVALD_MARK_STEP("ownerless", OSTVALD_OWNERLESS_FORMATION("NEW"))
    OSTVALD_MARK_FORMATION("OLD") OSTVALD_MARK_FORMATION("NEW")
    "END;"
    "CREATE TRIGGER IF NOT EXISTS maintenance_formation_delete AFTER DELETE ON formations BEGIN "
    OSTVALD_MARK_FORMATION("OLD")
    "END;"

    // Reconciliation only asks whether an observation has heroes: only its first hero and the
    // removal of its last one count.
    "CREATE TRIGGER IF NOT EXISTS " OSTVALD_HERO_INSERT_TRIGGER ";"
    "CREATE TRIGGER IF NOT EXISTS maintenance_hero_update AFTER UPDATE OF observation_id ON formation_heroes"
    " WHEN OLD.observation_id IS NOT NEW.observation_id BEGIN "
    OSTVALD_MARK_HEROES_OF("OLD") OSTVALD_MARK_HEROES_OF("NEW")
    "END;"
    "CREATE TRIGGER IF NOT EXISTS maintenance_hero_delete AFTER DELETE ON formation_heroes"
    " WHEN NOT EXISTS (SELECT 1 FROM formation_heroes WHERE observation_id = OLD.observation_id) BEGIN "
    OSTVALD_MARK_HEROES_OF("OLD")
    "END;"

    "CREATE TRIGGER IF NOT EXISTS " OSTVALD_CURRENT_INSERT_TRIGGER ";"
    "CREATE TRIGGER IF NOT EXISTS " OSTVALD_CURRENT_UPDATE_TRIGGER ";"
    "CREATE TRIGGER IF NOT EXISTS maintenance_current_delete AFTER DELETE ON current_formations BEGIN "
    OSTVALD_MARK_SLOT("OLD.owner_uid", "OLD.squad_slot", "WHERE 1")
    "END;";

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
// none; scouting kinds never do. Only the slots in the maintenance scope are looked at (every
// slot of a database that predates the change log). Slots that have one are left out before
// ranking: the insert would ignore them anyway, and ranking reads the stored JSON of every
// candidate many times over.
constexpr const char* kSeedCurrentFormations =
    "WITH missing AS MATERIALIZED ("
    "  SELECT o.id, o.owner_uid, f.squad_slot, o.march_uuid, o.rally_uuid, o.power, o.observed_at,"
    "   o.command, o.raw_json"
    "  FROM temp.maintenance_scope s CROSS JOIN observations o CROSS JOIN formations f"
    "  WHERE o.owner_uid = s.owner_uid AND f.observation_id = o.id AND f.squad_slot = s.squad_slot"
    "   AND o.owner_uid IS NOT NULL AND o.owner_uid <> '' AND f.squad_slot BETWEEN 1 AND 4"
    "   AND NOT EXISTS (SELECT 1 FROM current_formations c"
    "    WHERE c.owner_uid = s.owner_uid AND c.squad_slot = s.squad_slot))"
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

Status EnsureCoreSchema(sqlite::Connection& db) { return db.ExecScript(kCoreSchema); }

Status EnsureColumn(sqlite::Connection& db, const char* table, const char* column, const char* definition) {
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

Status RunColumnMigrations(sqlite::Connection& db) {
  for (const ColumnMigration& m : kColumnMigrations) {
    if (auto st = EnsureColumn(db, m.table, m.column, m.definition); !st) return st;
  }
  return {};
}

Status SeedCurrentFormations(sqlite::Connection& db) { return db.ExecScript(kSeedCurrentFormations); }

namespace {

constexpr const char* kScopeTable =
    "CREATE TEMP TABLE IF NOT EXISTS maintenance_scope (owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL,"
    " PRIMARY KEY(owner_uid, squad_slot));"
    "DELETE FROM temp.maintenance_scope;";
constexpr const char* kAnythingDue =
    "SELECT EXISTS (SELECT 1 FROM maintenance_slots) OR EXISTS (SELECT 1 FROM maintenance_steps)";
// Above every generation in use, so the marks taken now are exactly those below it.
constexpr const char* kNextGeneration =
    "INSERT INTO maintenance_generation (singleton, gen) VALUES (1, 1) ON CONFLICT(singleton) DO UPDATE SET"
    " gen = max(gen, (SELECT COALESCE(max(gen), 0) FROM maintenance_slots),"
    "  (SELECT COALESCE(max(gen), 0) FROM maintenance_steps)) + 1";
constexpr const char* kScopeFromMarks =
    "INSERT INTO temp.maintenance_scope (owner_uid, squad_slot) SELECT owner_uid, squad_slot FROM maintenance_slots";
constexpr const char* kScopeEverySlot =
    "INSERT OR IGNORE INTO temp.maintenance_scope (owner_uid, squad_slot)"
    " SELECT o.owner_uid, f.squad_slot FROM observations o JOIN formations f ON f.observation_id = o.id"
    "  WHERE o.owner_uid IS NOT NULL AND f.squad_slot BETWEEN 1 AND 4"
    " UNION SELECT owner_uid, squad_slot FROM current_formations WHERE squad_slot BETWEEN 1 AND 4";
constexpr const char* kForgetDoneSlots = "DELETE FROM maintenance_slots WHERE gen < ?";
constexpr const char* kForgetDoneSteps = "DELETE FROM maintenance_steps WHERE gen < ?";

// The tables, indexes and triggers of the change log.
constexpr int64_t kMaintenanceLogObjects = 18;

Result<int64_t> MaintenanceLogObjects(sqlite::Connection& db) {
  auto stmt = db.Prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'maintenance!_%' ESCAPE '!'"
      " OR name IN ('observations_owner_idx', 'current_formations_observation_idx')");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int(0) : 0;
}

// Creates the change log. A database that lacked any part of it (one from before the log, or
// one where another tool dropped a trigger) may hold changes nobody noted, so every step is
// made due, in the same transaction: a failed open cannot leave a log that claims nothing is.
// Replaces the triggers that still have an earlier definition (see kRevisedTriggers); one
// that was dropped or changed by someone else is left to the checks below.
Status ReviseTriggers(sqlite::Connection& db) {
  for (const RevisedTrigger& t : kRevisedTriggers) {
    auto stored = sqlite::QueryText(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", t.name);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != t.earlier) continue;
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return std::unexpected(tx.error());
    // Checked again inside the write transaction: another process may have done it meanwhile.
    stored = sqlite::QueryText(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", t.name);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != t.earlier) continue;
    const std::string drop = fmt::format("DROP TRIGGER {}", t.name);
    if (auto st = db.ExecScript(drop.c_str()); !st) return st;
    if (auto st = db.ExecScript(t.create); !st) return st;
    if (auto st = tx->Commit(); !st) return st;
  }
  return {};
}

Status EnsureMaintenanceLog(sqlite::Connection& db) {
  if (auto st = ReviseTriggers(db); !st) return st;
  auto present = MaintenanceLogObjects(db);
  if (!present) return std::unexpected(present.error());
  if (*present == kMaintenanceLogObjects) return {};
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.ExecScript(kMaintenanceLog); !st) return st;
  if (auto st = db.ExecScript("INSERT OR REPLACE INTO maintenance_steps (step, gen)"
                              " VALUES ('all', 0), ('purge', 0), ('ownerless', 0)");
      !st)
    return st;
  return tx->Commit();
}

// What is due when the maintenance begins: the generation its marks are below, the whole-table
// steps, and the slots (in temp.maintenance_scope). Taken in one write transaction, so no
// writer can mark anything under the old generation once it is taken.
struct DueWork {
  int64_t generation = 0;
  std::set<std::string> steps;
};

Result<DueWork> TakeDueWork(sqlite::Connection& db) {
  DueWork due;
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.ExecScript(kNextGeneration); !st) return std::unexpected(st.error());
  {
    auto stmt = db.Prepare("SELECT gen FROM maintenance_generation WHERE singleton = 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    due.generation = *row ? stmt->Int(0) : 0;
  }
  {
    auto stmt = db.Prepare("SELECT step FROM maintenance_steps");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      due.steps.insert(stmt->Text(0));
    }
  }
  if (auto st = db.ExecScript(kScopeFromMarks); !st) return std::unexpected(st.error());
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return due;
}

Status ForgetDone(sqlite::Connection& db, int64_t generation) {
  for (const char* sql : {kForgetDoneSlots, kForgetDoneSteps}) {
    auto stmt = db.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->Bind(1, generation);
    if (auto st = stmt->Exec(); !st) return st;
  }
  return {};
}

Result<bool> QueryFlag(sqlite::Connection& db, const char* sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->Int(0) != 0;
}

// The schema steps change nothing on a file that is up to date, yet parsing and checking them
// cost about as much as all the rest of an open. A file this process has brought up to date is
// known again by its name, its inode and the schema cookie, which SQLite bumps on every change
// of the schema by any connection; with all three unchanged the steps are skipped.
struct SchemaStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t cookie = -1;
  bool operator==(const SchemaStamp&) const = default;
};

std::mutex& UpToDateMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, SchemaStamp>& UpToDate() {
  static auto* files = new std::map<std::string, SchemaStamp>();
  return *files;
}

// The file's stamp; none for a database without a file of its own.
Result<std::optional<std::pair<std::string, SchemaStamp>>> CurrentStamp(sqlite::Connection& db) {
  const std::string file = DatabaseFile(db);
  const auto st = file.empty() ? std::nullopt : base::StatPath(file);
  if (!st) return std::nullopt;
  auto stmt = db.Prepare("PRAGMA schema_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  SchemaStamp stamp{st->device, st->inode, *row ? stmt->Int(0) : -1};
  return std::make_pair(file, stamp);
}

Status EnsureSchema(sqlite::Connection& db) {
  auto before = CurrentStamp(db);
  if (!before) return std::unexpected(before.error());
  if (*before) {
    std::lock_guard lock(UpToDateMutex());
    auto it = UpToDate().find((*before)->first);
    if (it != UpToDate().end() && it->second == (*before)->second) return {};
  }
  using Step = Status (*)(sqlite::Connection&);
  static constexpr Step kSchemaSteps[] = {EnsureCoreSchema, RunColumnMigrations, EnsureMaintenanceLog,
                                          FoldStoredAllianceIds, InitDesert, InitCanyon, InitVirus,
                                          InitBookkeeping, EnsureHwmSchema, EnsureSeasonBestSchema,
                                          EnsureStatusVersionSchema, EnsureWeekRowsSchema,
                                          EnsureAllianceTrendSchema, EnsureMarchLogSchema};
  for (Step step : kSchemaSteps) {
    if (auto st = step(db); !st) return st;
  }
  auto after = CurrentStamp(db);
  if (!after) return std::unexpected(after.error());
  if (*after) {
    std::lock_guard lock(UpToDateMutex());
    UpToDate()[(*after)->first] = (*after)->second;
  }
  return {};
}

}  // namespace

namespace {

struct ImportMarkedTrigger {
  const char* name;
  const char* create;  // as sqlite_master holds it
};
constexpr ImportMarkedTrigger kImportMarkedTriggers[] = {
    {"maintenance_formation_insert", "CREATE TRIGGER " OSTVALD_FORMATION_INSERT_TRIGGER},
    {"maintenance_hero_insert", "CREATE TRIGGER " OSTVALD_HERO_INSERT_TRIGGER},
    {"maintenance_current_insert", "CREATE TRIGGER " OSTVALD_CURRENT_INSERT_TRIGGER},
    {"maintenance_current_update", "CREATE TRIGGER " OSTVALD_CURRENT_UPDATE_TRIGGER},
};

// The marks of those triggers for a whole batch: the slot of each listed observation's
// formation (?1), and the slot of each listed observation's current formation (?2, written
// with the observation's owner and slot); both lists are JSON arrays of observation ids. A
// current formation the batch wrote and then set to another observation is found through
// that one, which the batch wrote too.
constexpr const char* kMarkBatchSlots =
    "INSERT INTO maintenance_slots (owner_uid, squad_slot, gen)"
    " SELECT owner_uid, squad_slot, " OSTVALD_GENERATION " FROM ("
    "  SELECT COALESCE(o.owner_uid, '') AS owner_uid, f.squad_slot AS squad_slot"
    "   FROM json_each(?1) j JOIN observations o ON o.id = j.value JOIN formations f ON f.observation_id = o.id"
    "  UNION SELECT c.owner_uid, c.squad_slot"
    "   FROM json_each(?2) j JOIN observations o ON o.id = j.value JOIN formations f ON f.observation_id = o.id"
    "   JOIN current_formations c ON c.owner_uid = COALESCE(o.owner_uid, '') AND c.squad_slot = f.squad_slot"
    "    AND c.observation_id = o.id)"
    " WHERE squad_slot BETWEEN 1 AND 4"
    " ON CONFLICT(owner_uid, squad_slot) DO UPDATE SET gen = excluded.gen"
    " WHERE maintenance_slots.gen IS NOT excluded.gen";
constexpr const char* kMarkBatchOwnerless =
    "INSERT INTO maintenance_steps (step, gen) SELECT 'ownerless', " OSTVALD_GENERATION
    " WHERE EXISTS (SELECT 1 FROM json_each(?1) j JOIN observations o ON o.id = j.value"
    "  WHERE COALESCE(o.owner_uid, '') = '')"
    " ON CONFLICT(step) DO UPDATE SET gen = excluded.gen WHERE maintenance_steps.gen IS NOT excluded.gen";

std::string IdsJson(const std::vector<std::string>& ids) {
  base::JsonWriter w;
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  return w.Take();
}

}  // namespace

void ChangeMarks::Append(ChangeMarks&& other) {
  auto move_all = [](auto& into, auto& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_all(formations, other.formations);
  move_all(ownerless, other.ownerless);
  move_all(current, other.current);
}

Result<bool> ChangeMarkTriggersAsMade(sqlite::Connection& db) {
  for (const ImportMarkedTrigger& t : kImportMarkedTriggers) {
    auto stored = sqlite::QueryText(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", t.name);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != t.create) return false;
  }
  return true;
}

Result<bool> TakeOverChangeMarks(sqlite::Connection& db) {
  auto as_made = ChangeMarkTriggersAsMade(db);
  if (!as_made || !*as_made) return as_made;
  for (const ImportMarkedTrigger& t : kImportMarkedTriggers) {
    const std::string drop = fmt::format("DROP TRIGGER {}", t.name);
    if (auto st = db.ExecScript(drop.c_str()); !st) return std::unexpected(st.error());
  }
  return true;
}

Status WriteChangeMarks(sqlite::Connection& db, const ChangeMarks& marks) {
  if (!marks.formations.empty() || !marks.current.empty())
    if (auto st = db.ExecCached(kMarkBatchSlots, IdsJson(marks.formations), IdsJson(marks.current)); !st) return st;
  if (!marks.ownerless.empty())
    if (auto st = db.ExecCached(kMarkBatchOwnerless, IdsJson(marks.ownerless)); !st) return st;
  for (const ImportMarkedTrigger& t : kImportMarkedTriggers)
    if (auto st = db.ExecScript(t.create); !st) return st;
  return {};
}

// The schema steps run first (the maintenance statements touch none of the tables they make),
// then the maintenance, over the slots the change log holds.
Status InitStore(sqlite::Connection& db) {
  if (auto st = EnsureSchema(db); !st) return st;
  return MaintainStore(db);
}

// A unit of work that wrote leaves marks; maintaining them before the store is closed makes
// what the unit leaves the maintained state, so that the next open, or any number of them,
// finds nothing to change. The maintenance's own writes mark their slots again: a second
// pass over just those must change nothing, and a third never runs unless it did.
Status MaintainAfterWork(sqlite::Connection& db) {
  for (int pass = 0; pass < 3; ++pass) {
    auto anything = QueryFlag(db, kAnythingDue);
    if (!anything) return std::unexpected(anything.error());
    if (!*anything) return {};
    if (auto st = MaintainStore(db); !st) return st;
  }
  return {};
}

Status MaintainStore(sqlite::Connection& db) {
  // Marks made from here on (by this open's own maintenance, by the unit of work that follows,
  // by another process) wait for the next open.
  if (auto st = db.ExecScript(kScopeTable); !st) return st;
  auto anything = QueryFlag(db, kAnythingDue);
  if (!anything) return std::unexpected(anything.error());
  DueWork due;
  if (*anything) {
    auto taken = TakeDueWork(db);
    if (!taken) return std::unexpected(taken.error());
    due = std::move(*taken);
  }
  if (due.steps.contains("all")) {
    if (auto st = db.ExecScript(kScopeEverySlot); !st) return st;
  }
  auto slots = QueryFlag(db, "SELECT EXISTS (SELECT 1 FROM temp.maintenance_scope)");
  if (!slots) return std::unexpected(slots.error());

  if (due.steps.contains("ownerless")) {
    if (auto st = db.ExecScript(kDeleteOwnerlessFormations); !st) return st;
  }
  // With no slot due the slot statements have nothing to look at.
  if (*slots) {
    if (auto st = BackfillFormationSourceRanks(db); !st) return st;
  }
  if (due.steps.contains("purge")) {
    if (auto st = PurgeUnscopedWorldRows(db); !st) return st;
  }
  if (auto st = db.ExecScript("DELETE FROM current_formations WHERE squad_slot < 1 OR squad_slot > 4"); !st)
    return st;
  if (*slots) {
    if (auto st = SeedCurrentFormations(db); !st) return st;
  }
  if (auto st = MigrateConfirmedHwmFromLegacy(db); !st) return st;
  if (*slots) {
    if (auto st = ReconcileNearPeakCurrentFormations(db); !st) return st;
  }
  if (auto st = MaintainSeasonBest(db, *slots); !st) return st;
  if (!*anything) return {};
  return ForgetDone(db, due.generation);
}

}  // namespace ostvald::storage

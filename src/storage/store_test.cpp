/*
 * Exercises the store against real SQLite files in temporary directories, mostly by opening a
 * database, closing it and then reading what is on disk through a separate plain connection. The
 * opening tests cover connection settings, the backup, the upgrade of an old schema and the
 * demotion of peaks. The maintenance tests change rows outside the store and expect the next open
 * to repair what depends on them, so they open the database again before they look. The rest
 * covers identity, time text and the lock shared by spellings of one path.
 */
#include "storage/store.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDb;
using testsupport::TempDir;
using testsupport::OpenOrDie;
using testsupport::kCtx;
using ::testing::ElementsAre;

TEST(StoreOpen, CreatesDirectoryAndEveryTableWithConnectionSettings) {
  TempDir tmp;
  const fs::path db = tmp / "a/b/observer.db";
  Store store = OpenOrDie(db);
  // The comparison is for equality, so a permission bit for group or others fails it just as a
  // missing owner bit does.
  EXPECT_EQ(fs::status(tmp / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(store.DbPath(), fs::canonical(db).string());

  // Asks through the store's own connection, because busy_timeout, foreign_keys and synchronous
  // belong to a connection and not to the file: a RawDb would report its own values.
  auto pragma = [&](const char* sql) {
    auto st = store.db().Prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->Step().value_or(false));
    return st->Text(0);
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "30000");
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
  ASSERT_TRUE(store.Close());

  RawDb raw(db);
  // The list is exact and in name order, so a table added to the schema has to be added here too,
  // at its sorted place.
  EXPECT_THAT(raw.Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              ElementsAre("alliances", "bookkeeping_blobs", "canyon_event", "canyon_participants",
                          "canyon_time_slots", "capture_meta", "confirmed_hwm", "current_formations", "desert_event",
                          "desert_participants", "desert_time_slots", "formation_heroes", "formation_soldiers",
                          "formations", "hwm_candidates", "initiator_virus", "legacy_hwm", "maintenance_generation",
                          "maintenance_slots",
                          "maintenance_steps", "member_list_meta",
                          "member_list_rows", "observations", "observer_identity", "players", "raw_observation_refs",
                          "season_best", "season_best_marker", "status_changes", "virus_stats", "vs_day_meta",
                          "vs_day_rows", "week_list_rows", "week_list_sources", "week_member_values"));
  // A fresh database has nothing to back up.
  EXPECT_FALSE(fs::exists(db.string() + std::string(kBackupSuffix)));
}

TEST(StoreOpen, BacksUpAnExistingDatabaseOnceAndKeepsTheFirstCopy) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  const fs::path bak = db.string() + std::string(kBackupSuffix);
  // The first open creates the file, so there is nothing to copy yet; the second open, below, is
  // the first to find an existing database.
  ASSERT_TRUE(OpenOrDie(db).Close());
  ASSERT_FALSE(fs::exists(bak));

  {
    Store s = OpenOrDie(db);
    ASSERT_TRUE(s.SetIdentity(kCtx, {.uid = "42"}));
  }
  ASSERT_TRUE(fs::exists(bak));
  struct stat first{};
  ASSERT_EQ(::stat(bak.c_str(), &first), 0);
  {
    RawDb copy(bak);
    EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
    // The identity was saved after the open had returned, so zero rows here show that the copy was
    // made during the open and not at close.
    EXPECT_EQ(copy.Int("SELECT COUNT(*) FROM observer_identity"), 0);  // taken before the write
  }
  // Puts time between the two opens, so that a copy written again would carry a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(OpenOrDie(db).Close());
  struct stat second{};
  ASSERT_EQ(::stat(bak.c_str(), &second), 0);
  // The time would give away a rewrite in place, the inode a new file moved over the old name.
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

TEST(StoreOpen, FailedBackupLeavesNoFileBehind) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  {
    std::ofstream f(db);
    // The text lacks the signature a SQLite file starts with, so the source exists but cannot be
    // read as a database.
    f << "this is not a database, just some text long enough to fill a header";
  }
  MaybeBackupObserverDb(db.string() + "  ");  // white space around the path is trimmed
  EXPECT_FALSE(fs::exists(db.string() + std::string(kBackupSuffix)));
  MaybeBackupObserverDb("   ");
  MaybeBackupObserverDb(tmp / "missing.db");
  // SQLite creates a missing file by default when it opens one, so the source path is checked as
  // well as the backup path.
  EXPECT_FALSE(fs::exists(tmp / "missing.db"));
  EXPECT_FALSE(fs::exists((tmp / "missing.db").string() + std::string(kBackupSuffix)));
}

// A database as an older version wrote it: none of the 21 later columns.
void WriteOldSchemaFixture(const fs::path& db) {
  RawDb raw(db);
  // The INSERT statements name no columns, so their values must keep to the column order of the
  // CREATE statements above them.
  raw.Exec(R"sql(
CREATE TABLE observer_identity (singleton INTEGER PRIMARY KEY CHECK(singleton=1), uid TEXT, name TEXT,
  server TEXT, alliance_id TEXT, alliance_name TEXT, alliance_abbr TEXT, updated_at TEXT NOT NULL);
CREATE TABLE alliances (id TEXT PRIMARY KEY, name TEXT, abbr TEXT, updated_at TEXT NOT NULL);
CREATE TABLE players (uid TEXT PRIMARY KEY, name TEXT, server TEXT, alliance_id TEXT,
  updated_at TEXT NOT NULL, FOREIGN KEY(alliance_id) REFERENCES alliances(id));
CREATE TABLE observations (id TEXT PRIMARY KEY, observed_at TEXT NOT NULL, command TEXT NOT NULL,
  relationship TEXT, owner_uid TEXT, alliance_id TEXT, march_uuid TEXT, rally_uuid TEXT, power INTEGER,
  cur_hp INTEGER, max_hp INTEGER, raw_json TEXT NOT NULL);
CREATE TABLE formations (observation_id TEXT PRIMARY KEY, classification TEXT NOT NULL, squad_slot INTEGER,
  formation_preset INTEGER, power INTEGER, cur_hp INTEGER, max_hp INTEGER,
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE);
CREATE TABLE formation_heroes (observation_id TEXT NOT NULL, position INTEGER NOT NULL,
  hero_id INTEGER NOT NULL, level INTEGER, tier INTEGER, skills_json TEXT,
  PRIMARY KEY(observation_id, position));
CREATE TABLE current_formations (owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL,
  observation_id TEXT NOT NULL, march_uuid TEXT, rally_uuid TEXT, power INTEGER NOT NULL,
  updated_at TEXT NOT NULL, PRIMARY KEY(owner_uid, squad_slot));
INSERT INTO observer_identity VALUES (1, '1001', 'Me', '1234', 'al1', 'North Wind', 'NWD', '2025-01-01 00:00:00');
INSERT INTO alliances VALUES ('al1', 'North Wind', 'NWD', '2025-01-01 00:00:00');
INSERT INTO players VALUES ('1001', 'Me', '1234', 'al1', '2025-01-01 00:00:00');
INSERT INTO players VALUES ('1002', 'Other', '1234', 'al1', '2025-01-01 00:00:00');
)sql");
  // Writes one sighting as an observation, its formation and one hero. The target has no column of
  // its own: it goes only into the JSON, so whatever the open decides by target has to come from
  // there.
  const auto add = [&](const std::string& id, const std::string& owner, int slot, int target, int power) {
    testsupport::Sighting plan{.owner = owner, .slot = slot, .target = target, .power = power};
    const std::string json = observe::ObservationJson(testsupport::MakeSighting(plan));
    // The JSON is pasted between single quotes without escaping, so the planned values must not
    // contain one.
    raw.Exec("INSERT INTO observations VALUES ('" + id + "', '2025-01-01T10:00:00Z', 'push.world.march.new',"
             " 'same_alliance', '" + owner + "', 'al1', 'm-" + id + "', '', " + std::to_string(power) +
             ", 900, 1000, '" + json + "')");
    raw.Exec("INSERT INTO formations VALUES ('" + id + "', 'NORMAL_SQ" + std::to_string(slot) + "', " +
             std::to_string(slot) + ", 0, " + std::to_string(power) + ", 900, 1000)");
    raw.Exec("INSERT INTO formation_heroes VALUES ('" + id + "', 1, 11, 100, 5, 'null')");
  };
  add("o1", "1001", 1, 1, 5000000);
  add("o2", "1002", 2, 6, 3000000);
  // Slot 3 of 1002 gets no current formation below, which leaves it to the open to seed one from
  // this observation.
  add("o3", "1002", 3, 1, 2000000);
  // Several sightings of one slot: the trusted target wins over the stronger untrusted one.
  add("o4", "1003", 4, 6, 9000000);
  // With source rank 3 against 2 for target 6, this row wins the slot although 2000000 is less
  // than 9000000; power does not make up for a lower rank.
  add("o5", "1003", 4, 1, 2000000);
  add("o6", "1004", 4, 17, 9000000);  // scouting never becomes a current formation
  // The table has no source_rank yet, so the ranks expected after the open must be worked out from
  // the observations.
  raw.Exec("INSERT INTO current_formations VALUES ('1001', 1, 'o1', 'm-o1', '', 5000000, '2025-01-01T10:00:00Z')");
  raw.Exec("INSERT INTO current_formations VALUES ('1002', 2, 'o2', 'm-o2', '', 3000000, '2025-01-01T10:00:00Z')");
  // Slots 0 and 5 lie just outside the range on either side. Both rows point to an existing
  // observation, so a dangling reference cannot be the reason they go.
  raw.Exec("INSERT INTO current_formations VALUES ('1002', 0, 'o3', '', '', 1, '2025-01-01T10:00:00Z')");
  raw.Exec("INSERT INTO current_formations VALUES ('1002', 5, 'o3', '', '', 1, '2025-01-01T10:00:00Z')");
}

std::vector<std::string> Columns(RawDb& raw, const std::string& table) {
  return raw.Rows("SELECT name FROM pragma_table_info('" + table + "')");
}

// Everything a database holds, in a stable order, for before/after comparisons. The change
// log of the maintenance is left out: an open consumes it.
std::vector<std::string> Dump(RawDb& raw) {
  // The schema text is part of the dump, so a table or trigger defined differently shows up as a
  // change. Indexes SQLite makes by itself have a NULL sql, and without COALESCE the whole
  // concatenated row would be NULL.
  std::vector<std::string> out = raw.Rows("SELECT type || ' ' || name || ' ' || COALESCE(sql,'') FROM sqlite_master ORDER BY name");
  for (const std::string& table : raw.Rows("SELECT name FROM sqlite_master WHERE type='table'"
                                           " AND name NOT LIKE 'maintenance_%' ORDER BY name")) {
    // Sorting by position works for tables of different shape, but needs at least two columns in
    // each: SQLite rejects a position beyond the last column.
    for (std::string& row : raw.Rows("SELECT * FROM " + table + " ORDER BY 1, 2")) out.push_back(table + ": " + row);
  }
  return out;
}

TEST(StoreOpen, OldSchemaGainsTheColumnsInOrderWithoutLosingRowsAndSecondOpenChangesNothing) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  WriteOldSchemaFixture(db);
  ASSERT_TRUE(OpenOrDie(db).Close());

  RawDb raw(db);
  // The matcher checks order: the old columns keep their places and the added ones follow them.
  EXPECT_THAT(Columns(raw, "alliances"), ElementsAre("id", "name", "abbr", "updated_at", "icon"));
  EXPECT_THAT(Columns(raw, "players"), ElementsAre("uid", "name", "server", "alliance_id", "updated_at", "avatar_icon",
                                                   "avatar_icon_ver", "hq_level"));
  EXPECT_THAT(Columns(raw, "observations"),
              ElementsAre("id", "observed_at", "command", "relationship", "owner_uid", "alliance_id", "march_uuid",
                          "rally_uuid", "power", "cur_hp", "max_hp", "raw_json", "player_server", "alliance_name",
                          "alliance_abbr", "alliance_icon", "owner_icon", "owner_icon_ver"));
  EXPECT_THAT(Columns(raw, "formations"),
              ElementsAre("observation_id", "classification", "squad_slot", "formation_preset", "power", "cur_hp",
                          "max_hp", "drone_type", "drone_level", "dominator_present", "dominator_type",
                          "dominator_level", "dominator_raw_base64"));
  EXPECT_THAT(Columns(raw, "formation_heroes"),
              ElementsAre("observation_id", "position", "hero_id", "level", "tier", "skills_json", "rarity",
                          "rank_level", "stars", "star_progress"));
  EXPECT_THAT(Columns(raw, "current_formations"),
              ElementsAre("owner_uid", "squad_slot", "observation_id", "march_uuid", "rally_uuid", "power",
                          "updated_at", "source_rank"));

  EXPECT_EQ(raw.Text("SELECT uid || name FROM observer_identity"), "1001Me");
  // Still two, although 1003 and 1004 own observations: the open does not invent player rows for
  // them.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM players"), 2);
  // All six are world marches, and they survive the purge of unscoped marches because they carry
  // the alliance al1.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations"), 6);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations"), 6);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formation_heroes"), 6);
  // Slots outside 1-4 go; the slot without a current formation is seeded from its observation;
  // the old rows get their source ranks (march 3, rally target 2).
  EXPECT_THAT(raw.Rows("SELECT owner_uid, squad_slot, observation_id, power, source_rank FROM current_formations"
                       " ORDER BY 1, 2"),
              ElementsAre("1001|1|o1|5000000|3", "1002|2|o2|3000000|2", "1002|3|o3|2000000|3",
                          "1003|4|o5|2000000|3"));
  // The trusted target-1 formations become trusted peaks, the target-6 one an untrusted peak.
  EXPECT_THAT(raw.Rows("SELECT owner_uid, squad_slot, power, verified FROM confirmed_hwm ORDER BY 1, 2"),
              ElementsAre("1001|1|5000000|1", "1002|3|2000000|1", "1003|4|2000000|1"));
  // The 9000000 sighting o4 has no row here even though it is the strongest of its slot; the
  // current formation of that slot is o5.
  EXPECT_THAT(raw.Rows("SELECT owner_uid, squad_slot, power, reason FROM legacy_hwm"),
              ElementsAre("1002|2|3000000|legacy_seed"));

  // Taken after the first open has upgraded everything, so any difference below comes from the
  // second open alone.
  const auto before = Dump(raw);
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(Dump(raw), before);
}

TEST(StoreOpen, DemotesUnverifiedAndUntrustedPeaksOnceBehindTheMarkers) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  {
    Store s = OpenOrDie(db);
    // Target 6 leaves slot 1 with an untrusted peak and target 1 leaves slot 2 with a trusted one.
    // The edits below start from these rows.
    ASSERT_TRUE(s.Save(kCtx, testsupport::MakeSighting({.owner = "7", .slot = 1, .target = 6, .power = 900000}), "", ""));
    ASSERT_TRUE(s.Save(kCtx, testsupport::MakeSighting({.owner = "7", .slot = 2, .target = 1, .power = 800000}), "", ""));
  }
  {
    RawDb raw(db);
    // What an older version could leave behind: a trusted peak from an untrusted target, with
    // an untrusted peak of its own beside it, and a trusted-target peak never verified.
    raw.Exec("INSERT INTO confirmed_hwm SELECT owner_uid, squad_slot, observation_id, 900000, 1, 1, 6, updated_at"
             " FROM current_formations WHERE squad_slot = 1");
    // Made lower than the planted 900000, so the result tells whether the demotion keeps the
    // higher of the two peaks or merely leaves the row that was there.
    raw.Exec("UPDATE legacy_hwm SET power = 100000, reason = 'c_bootstrap_legacy' WHERE squad_slot = 1");
    // Slot 2 has a trusted target, so the missing verification is its only reason to be demoted.
    raw.Exec("UPDATE confirmed_hwm SET verified = 0 WHERE squad_slot = 2");
    // The opening above has already set the markers; without deleting them the next open would
    // skip the demotion.
    raw.Exec("DELETE FROM capture_meta WHERE key LIKE 'confirmed_hwm_trust_%'");
  }
  ASSERT_TRUE(OpenOrDie(db).Close());
  RawDb raw(db);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM confirmed_hwm"), 0);
  // Slot 1 ends with 900000, the larger of 900000 and 100000, and its old reason is replaced. Slot
  // 2 takes its tier 3 and target 1 along into the untrusted table.
  EXPECT_THAT(raw.Rows("SELECT squad_slot, power, trust_tier, march_target, reason FROM legacy_hwm ORDER BY 1"),
              ElementsAre("1|900000|1|6|demoted_unverified", "2|800000|3|1|demoted_unverified"));
  EXPECT_NE(raw.Text("SELECT value FROM capture_meta WHERE key = 'confirmed_hwm_trust_v14'"), "");
  EXPECT_NE(raw.Text("SELECT value FROM capture_meta WHERE key = 'confirmed_hwm_trust_v15'"), "");

  // Behind the markers nothing runs again: a bad peak added now stays.
  raw.Exec("INSERT INTO confirmed_hwm SELECT owner_uid, squad_slot, observation_id, power, 1, 1, 6, updated_at"
           " FROM current_formations WHERE squad_slot = 1");
  const auto before = Dump(raw);
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(Dump(raw), before);
}

// What the maintenance leaves in the tables it keeps, in a stable order.
std::vector<std::string> MaintainedRows(RawDb& raw) {
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT 'current', owner_uid, squad_slot, observation_id, power, updated_at, source_rank"
           " FROM current_formations ORDER BY 2, 3",
           "SELECT 'formation', observation_id, squad_slot FROM formations ORDER BY 2",
           "SELECT 'observation', id FROM observations ORDER BY 2",
       }) {
    for (std::string& row : raw.Rows(sql)) out.push_back(std::move(row));
  }
  return out;
}

// Has the next open maintain every slot, the way every open did before the change log.
void ForceFullMaintenance(const fs::path& db) {
  // Needs a database the store has opened before, since the table must exist. OR REPLACE makes it
  // work when the step is already logged, and the temporary handle is closed before the next open.
  RawDb(db).Exec("INSERT OR REPLACE INTO maintenance_steps (step, gen) VALUES ('all', 0)");
}

TEST(MaintenanceLog, RowsWrittenByAnotherConnectionBetweenOpensAreMaintained) {
  // Each change is made with a plain SQLite handle (no store, foreign keys off), between two
  // opens of a database whose log says nothing is due.
  struct Case {
    const char* name;
    // May hold several statements, run one after the other on the plain handle.
    const char* change;
    const char* query;
    // Rows as RawDb joins them, with a bar between columns; an empty list means the row must be
    // gone.
    std::vector<std::string> want;
  };
  // In the first case the JSON is copied from a sighting of 1001 in slot 1 or 2, while the columns
  // say 2001 and slot 3. The expected 2001|3|x1 therefore shows that the seeding goes by the
  // columns. In the second, 4000000 can only come back from the observation, which the change
  // leaves alone.
  const Case cases[] = {
      {"a new slot with no current formation is seeded",
       "INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, power, raw_json)"
       " SELECT 'x1', observed_at, command, '2001', alliance_id, 7000000, raw_json FROM observations LIMIT 1;"
       "INSERT INTO formations (observation_id, classification, squad_slot) VALUES ('x1', 'NORMAL_SQ3', 3);",
       "SELECT owner_uid, squad_slot, observation_id FROM current_formations WHERE owner_uid = '2001'",
       {"2001|3|x1"}},
      {"a deleted current formation is seeded again",
       "DELETE FROM current_formations WHERE owner_uid = '1001' AND squad_slot = 2;",
       "SELECT owner_uid, squad_slot, power FROM current_formations WHERE owner_uid = '1001' AND squad_slot = 2",
       {"1001|2|4000000"}},
      {"a changed power of the current observation reaches its current formation",
       "UPDATE observations SET power = 9000000 WHERE power = 5000000;",
       "SELECT power FROM current_formations WHERE owner_uid = '1001' AND squad_slot = 1",
       {"9000000"}},
      {"a world march without an alliance is purged",
       "INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, raw_json)"
       " VALUES ('w1', '2026-12-16T00:00:00Z', 'push.world.march.new', '3001', '', '{}');",
       "SELECT id FROM observations WHERE id = 'w1'",
       {}},
      {"a formation of an observation without an owner is removed",
       "INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, raw_json)"
       " VALUES ('n1', '2026-12-16T00:00:00Z', 'push.alliance.march.create', '', 'al1', '{}');"
       "INSERT INTO formations (observation_id, classification, squad_slot) VALUES ('n1', 'UNKNOWN', 0);",
       "SELECT observation_id FROM formations WHERE observation_id = 'n1'",
       {}},
      {"a slot outside 1-4 is dropped",
       "INSERT INTO current_formations (owner_uid, squad_slot, observation_id, power, updated_at)"
       " SELECT owner_uid, 7, observation_id, power, updated_at FROM current_formations LIMIT 1;",
       "SELECT squad_slot FROM current_formations WHERE squad_slot = 7",
       {}},
  };
  // A new database for each case, so that one change cannot make work due for another.
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path db = tmp / "observer.db";
    {
      Store s = OpenOrDie(db);
      // The cases find these two rows by their powers and slots, so the values here and in the
      // table above belong together.
      ASSERT_TRUE(s.Save(kCtx, testsupport::MakeSighting({.owner = "1001", .slot = 1, .power = 5000000}), "", ""));
      ASSERT_TRUE(s.Save(kCtx, testsupport::MakeSighting({.owner = "1001", .slot = 2, .power = 4000000}), "", ""));
    }
    // Works off whatever the saves have logged. The assertion below then makes sure that the log
    // is empty, so that work done later stems from the change itself.
    ASSERT_TRUE(OpenOrDie(db).Close());
    RawDb raw(db);
    ASSERT_EQ(raw.Int("SELECT COUNT(*) FROM maintenance_slots") + raw.Int("SELECT COUNT(*) FROM maintenance_steps"), 0)
        << c.name;
    // Triggers are part of the database file and fire for whichever connection writes, so this
    // change is logged without any store code running.
    raw.Exec(c.change);
    ASSERT_TRUE(OpenOrDie(db).Close());
    EXPECT_EQ(raw.Rows(c.query), c.want) << c.name;
  }
}

// The same saves and outside changes on two databases, one maintained from the change log and
// one maintained in full on every open, leave the same rows.
TEST(MaintenanceLog, MaintainingChangedSlotsOnlyEndsLikeMaintainingEverySlot) {
  TempDir tmp;
  const fs::path logged = tmp / "logged.db";
  const fs::path full = tmp / "full.db";
  const int64_t targets[] = {1, 6, 17, 3, 37, 2};
  // Both databases get the same saves, since the input is computed from n. The times are too,
  // because updated_at is among the compared rows and a real clock would make them differ.
  for (const fs::path& db : {logged, full}) {
    for (int round = 0; round < 6; ++round) {
      // In round 0 the file does not exist yet, so there is no table to put the step into.
      if (db == full && round > 0) ForceFullMaintenance(db);
      Store s = OpenOrDie(db);
      for (int i = 0; i < 5; ++i) {
        // Runs from 0 to 29. Owner, slot and target repeat every 12 saves, which gives 12 slots
        // with one target each but changing power: n = 0, 12 and 24 give owner 100, slot 1 the
        // powers 1000000, 4850000 and 4150000.
        const int n = round * 5 + i;
        testsupport::Sighting plan{.owner = std::to_string(100 + n % 3),
                                       .slot = 1 + n % 4,
                                       .target = targets[n % 6],
                                       .power = 1000000 + (n * 7919 % 13) * 350000,
                                       .timestamp_unix = 1797400000 + n * 60};
        // n % 5 equals i, so the last save of each round is one without heroes.
        if (n % 5 == 4) plan.hero_ids.clear();
        ASSERT_TRUE(s.Save(kCtx, testsupport::MakeSighting(plan), "", ""));
      }
      ASSERT_TRUE(s.Close());
      if (round == 3) {
        // Something another tool might do: current formations lose their rank and one goes.
        RawDb raw(db);
        // Slot 2 of owner 101 was saved at n = 1 and n = 13, so by now there are observations to
        // seed it from again. It is saved next at n = 25, in round 5, one open after the one that
        // has to repair it.
        raw.Exec("UPDATE current_formations SET source_rank = 0, power = power - 1;"
                 "DELETE FROM current_formations WHERE owner_uid = '101' AND squad_slot = 2;");
      }
    }
    // The opens in the loop come before the saves of their round, so the last round needs one more
    // open: a full one here, and one from the log for the other database.
    if (db == full) ForceFullMaintenance(db);
    ASSERT_TRUE(OpenOrDie(db).Close());
  }
  RawDb a(logged), b(full);
  const auto rows = MaintainedRows(a);
  EXPECT_EQ(rows, MaintainedRows(b));
  // Guards against a hollow match, as two empty databases would also compare equal.
  EXPECT_GT(a.Int("SELECT COUNT(*) FROM current_formations"), 6);
  // And a full pass over the logged database finds nothing left to do.
  ForceFullMaintenance(logged);
  ASSERT_TRUE(OpenOrDie(logged).Close());
  EXPECT_EQ(MaintainedRows(a), rows);
}

TEST(MaintenanceLog, SchemaChangedOrFileReplacedBetweenOpensIsBroughtUpToDateAgain) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  ASSERT_TRUE(OpenOrDie(db).Close());
  // Opens a new handle on every call, because the file is deleted further down and a handle kept
  // open would go on reading the deleted one.
  const auto objects = [&] { return RawDb(db).Rows("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1"); };
  const auto want = objects();
  ASSERT_THAT(want, ::testing::Contains("trigger maintenance_observation_insert"));

  // Another connection drops a trigger and a table: without the trigger, changes would go
  // unnoticed by the maintenance.
  // While it was gone, an unscoped march came in: the open notices the log was incomplete and
  // maintains everything.
  RawDb(db).Exec("DROP TRIGGER maintenance_observation_insert; DROP TABLE desert_event;"
                 "INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, raw_json)"
                 " VALUES ('w1', '2026-12-16T00:00:00Z', 'push.world.march.new', '3001', '', '{}');");
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(objects(), want);
  // The only observation was w1. No trigger logged it, so its removal shows that the open did not
  // rely on the log.
  EXPECT_EQ(RawDb(db).Int("SELECT COUNT(*) FROM observations"), 0);

  // The file is replaced by an empty one.
  fs::remove(db);
  // The side files go too, so that nothing of the former database is left beside the new one.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  // The same process has opened this path before, and still the open must look at the file itself
  // and create the whole schema again.
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(objects(), want);
}

// A database whose trigger has the earlier text, without the look-up that lets an insert skip
// its statements, gets the current one on its next open, and marks the same.
TEST(MaintenanceLog, AnEarlierTriggerDefinitionIsReplaced) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  ASSERT_TRUE(OpenOrDie(db).Close());
  // SQLite keeps the text of a trigger, so comparing this text tells which definition is
  // installed.
  const std::string kQuery = "SELECT sql FROM sqlite_master WHERE name = 'maintenance_observation_insert'";
  const std::string current = RawDb(db).Text(kQuery);
  const size_t when = current.find(" WHEN ");
  const size_t begin = current.find(" BEGIN ");
  ASSERT_NE(when, std::string::npos);
  ASSERT_NE(begin, std::string::npos);
  // Cuts out the condition: "... WHEN condition BEGIN ... END" becomes "... BEGIN ... END". This
  // relies on the first WHEN standing before BEGIN, and the space kept in front of BEGIN separates
  // the two halves.
  const std::string earlier = current.substr(0, when) + current.substr(begin);
  RawDb(db).Exec("DROP TRIGGER maintenance_observation_insert;" + earlier);
  ASSERT_EQ(RawDb(db).Text(kQuery), earlier);

  {
    Store s = OpenOrDie(db);
    // The earlier trigger did log its changes, so unlike the dropped one in the test above it
    // calls for no full pass when it is replaced.
    EXPECT_EQ(RawDb(db).Text(kQuery), current);
    // Nothing was made due by the replacement.
    EXPECT_EQ(RawDb(db).Int("SELECT COUNT(*) FROM maintenance_steps"), 0);
  }
  // An unscoped march still marks the purge, and the open after it removes the march.
  RawDb(db).Exec("INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, raw_json)"
                 " VALUES ('w1', '2026-12-16T00:00:00Z', 'push.world.march.new', '3001', '', '{}');");
  // Exactly one step, and not 'all': the insert makes only the purge due.
  EXPECT_EQ(RawDb(db).Rows("SELECT step FROM maintenance_steps"), std::vector<std::string>{"purge"});
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(RawDb(db).Int("SELECT COUNT(*) FROM observations"), 0);
}

TEST(StoreIdentity, EmptyOnNewDatabaseThenReplacedAsAWhole) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  // A database without an identity answers with an empty one, not with an error.
  EXPECT_EQ(s.GetIdentity(kCtx).value(), observe::Identity{});
  EXPECT_EQ(s.SeasonStartedAt(kCtx).value(), "");

  const observe::Identity full{"1001", "Me", "1234", "al1", "North Wind", "NWD"};
  ASSERT_TRUE(s.SetIdentity(kCtx, full));
  EXPECT_EQ(s.GetIdentity(kCtx).value(), full);
  // The fields left out here were filled before and must come back empty, so saving does not merge
  // with the old row.
  ASSERT_TRUE(s.SetIdentity(kCtx, {.uid = "1001", .server = "1234"}));
  EXPECT_EQ(s.GetIdentity(kCtx).value(), (observe::Identity{.uid = "1001", .server = "1234"}));

  testsupport::FakeClock clock(base::Time::FromUnix(1797400000, 250000000));
  // Declared after the clock it points to, so it is destroyed first.
  base::ScopedClock use(&clock);
  const SeasonStart started = s.StartCaptureSeason(kCtx);
  ASSERT_TRUE(started.status);
  EXPECT_EQ(started.started_at, "2026-12-16T05:46:40.25Z");
  EXPECT_EQ(s.SeasonStartedAt(kCtx).value(), started.started_at);
}

TEST(StoreTimes, Rfc3339TextAndTheZeroTime) {
  EXPECT_EQ(Rfc3339OrEmpty(base::Time()), "");
  // Trailing zeros of the fraction are dropped: 120000000 nanoseconds become .12.
  EXPECT_EQ(Rfc3339OrEmpty(base::Time::FromUnix(1797400000, 120000000)), "2026-12-16T05:46:40.12Z");
  const base::Time t = base::Time::FromUnix(1797400000);
  EXPECT_EQ(ParseRfc3339("2026-12-16T05:46:40Z"), t);
  EXPECT_EQ(ParseRfc3339("2026-12-16T06:46:40+01:00"), t);
  EXPECT_EQ(ParseRfc3339("2026-12-16T05:46:40.5Z"), base::Time::FromUnix(1797400000, 500000000));
  // Text that does not parse gives the zero time and no error. The last one has a space for the T
  // and lacks a zone.
  for (const char* bad : {"", "2026-12-16", "yesterday", "2026-12-16 05:46:40"})
    EXPECT_TRUE(ParseRfc3339(bad).IsZero()) << bad;
}

TEST(StorePaths, NormalisedPathIsAbsoluteCleanAndLowerCase) {
  TempDir tmp;
  // None of these paths is created, so normalising has to work without the files being there.
  const std::string base = NormalizeDbPath(tmp / "Data/Observer.db");
  EXPECT_EQ(NormalizeDbPath(tmp / "data/./x/../observer.db"), base);
  EXPECT_EQ(NormalizeDbPath(tmp.path().string() + "//DATA/OBSERVER.DB"), base);
  EXPECT_TRUE(fs::path(NormalizeDbPath("rel/observer.db")).is_absolute());
  // Compares addresses: two spellings must lead to the same mutex object, not to two equal ones.
  EXPECT_EQ(&PathMutex(tmp / "Data/Observer.db"), &PathMutex(tmp / "data/observer.db"));
  EXPECT_NE(&PathMutex(tmp / "data/observer.db"), &PathMutex(tmp / "data/other.db"));
}

TEST(StorePaths, WithStoreAndTryWithStoreOnSpellingsOfOnePathAreSerialised) {
  TempDir tmp;
  // On a case-sensitive file system these are two separate files. What they share is the mutex of
  // the normalised path, and that is what the test is about.
  const fs::path upper = tmp / "Observer.db";
  const fs::path lower = tmp / "./observer.db";

  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> overlaps{0};
  std::jthread holder([&] {
    auto st = WithStore(upper, [&](Store& s) -> base::Status {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Cleared while the lock is still held, so a waiter that sees it set has run at the same
      // time as the holder.
      inside = false;
      return s.SetIdentity(kCtx, {.uid = "holder"});
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // While the other spelling is held, a try gives up at once and never runs its callback.
  bool called = false;
  auto tried = TryWithStore(lower, [&](Store&) -> base::Status {
    called = true;
    return {};
  });
  // The outer value tells whether there was an error, the inner one whether the lock was obtained;
  // a busy lock is no error.
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  EXPECT_FALSE(called);

  // A waiting writer runs only after the holder is done.
  std::jthread waiter([&] {
    auto st = WithStore(lower, [&](Store& s) -> base::Status {
      if (inside) ++overlaps;
      return s.SetIdentity(kCtx, {.uid = "waiter"});
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  // Gives the waiter time to reach the lock. Should it start later, the test still passes but
  // proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  // Both threads must be done before the count is read and before the next try expects a free
  // lock.
  holder.join();
  waiter.join();
  EXPECT_EQ(overlaps, 0);

  // Free again: the try runs, and an error of the callback comes back with acquired = true.
  auto again = TryWithStore(upper, [&](Store&) -> base::Status { return base::Fail("callback failed"); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "callback failed");
}

TEST(StorePaths, OpenErrorIsReturnedAndTheLockReleased) {
  TempDir tmp;
  fs::create_directory(tmp / "dir.db");  // a directory where the file should be
  bool called = false;
  auto st = WithStore(tmp / "dir.db", [&](Store&) -> base::Status {
    called = true;
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(called);
  // Had the call above kept the lock, the try would return the value false and not an error, so
  // the error itself proves that the lock was free.
  auto tried = TryWithStore(tmp / "dir.db", [&](Store&) -> base::Status { return {}; });
  EXPECT_FALSE(tried);  // acquired (no wait), then the open error
}

}  // namespace
}  // namespace ostvald::storage

/*
 * Checks the status snapshot, the maintenance that runs when a store is opened, and a combined
 * read on a filled store. The tests that need a store build it in a temporary directory through
 * the Store's own saves or an import. States those calls would not leave behind, such as a damaged
 * line or a wrong rank, are written through a second raw connection to the same database file.
 * Snapshot reads see such edits on the store already open, while the maintenance tests must open
 * the store again before the edited rows are put right.
 */
#include "storage/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/activities_store.h"
#include "storage/bookkeeping.h"
#include "support/fake_clock.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using observe::Observation;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::SightingLine;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::OpenOrDie;
using testsupport::kCtx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string SnapshotJson(const Snapshot& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  return w.Take();
}

// The comparison is on the exact text, so it also fixes the key order and the absence of both
// season fields. The five zero objects are array entries 0 to 4, indexed by squad slot.
TEST(Snapshot, EmptyStoreHasZeroCountsNullObservationsAndFiveZeroSlots) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  const SnapshotRead read = TakeSnapshot(s, kCtx, 0);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(SnapshotJson(read.snapshot),
            R"({"identity":{},"observationCount":0,"uniquePlayers":0,"formations":0,"observations":null,)"
            R"("squadSources":[{"march":0,"rally":0,"truck":0,"totalRM":0,"all":0},)"
            R"({"march":0,"rally":0,"truck":0,"totalRM":0,"all":0},{"march":0,"rally":0,"truck":0,"totalRM":0,"all":0},)"
            R"({"march":0,"rally":0,"truck":0,"totalRM":0,"all":0},{"march":0,"rally":0,"truck":0,"totalRM":0,"all":0}]})");
}

TEST(Snapshot, SquadSourcesCountEachCurrentFormationBySource) {
  Snapshot snap;
  // The source is set on each observation, so FillSquadSourceStats counts it as given; only an
  // empty source would be classified first.
  auto add = [&snap](int64_t slot, const char* source) {
    Observation o;
    o.squad_slot = slot;
    o.formation_source = source;
    snap.observations.push_back(o);
  };
  add(1, "march");
  add(1, "rally");
  add(1, "truck");
  add(1, "scout");
  add(2, "gather");
  add(2, "home");
  add(2, "something new");  // unrecognised sources count as marches
  add(0, "march");          // outside 1-4: not counted
  add(5, "march");
  FillSquadSourceStats(snap);
  EXPECT_EQ(snap.squad_sources[0], SquadSourceStats{});
  // The initialiser order is march, rally, truck, total_rm, all. The truck stays out of total_rm,
  // giving 1 + 1 = 2, and the scout shows only in all, giving 4.
  EXPECT_EQ(snap.squad_sources[1], (SquadSourceStats{1, 1, 1, 2, 4}));
  EXPECT_EQ(snap.squad_sources[2], (SquadSourceStats{1, 0, 0, 1, 3}));
  EXPECT_EQ(snap.squad_sources[3], SquadSourceStats{});
}

TEST(Snapshot, CurrentFormationsNewestFirstDamagedRowsLeftOutSeasonFromTheMarker) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  Store s = OpenOrDie(db);
  ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "1", .slot = 1, .power = 5000000, .timestamp_unix = 1797400000}), "", ""));
  ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "1", .slot = 2, .power = 6000000, .timestamp_unix = 1797400100}), "", ""));
  ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "2", .slot = 1, .power = 7000000, .timestamp_unix = 1797400200}), "", ""));
  ASSERT_TRUE(s.SetIdentity(kCtx, observe::Identity{.uid = "9", .name = "Me"}));

  SnapshotRead read = TakeSnapshot(s, kCtx, 0);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.snapshot.observation_count, 3);
  EXPECT_EQ(read.snapshot.unique_players, 2);
  EXPECT_EQ(read.snapshot.formations, 3);
  EXPECT_EQ(read.snapshot.identity.name, "Me");
  std::vector<int64_t> powers;
  for (const Observation& o : read.snapshot.observations) powers.push_back(o.power);
  // The order is by update time, not power; the two agree here because each later sighting was
  // also made stronger.
  EXPECT_THAT(powers, ElementsAre(7000000, 6000000, 5000000));
  EXPECT_EQ(read.snapshot.observations[0].owner_hq_level, 25);
  EXPECT_EQ(read.snapshot.squad_sources[1].all, 2);
  EXPECT_EQ(read.snapshot.squad_sources[2].all, 1);
  EXPECT_THAT(read.snapshot.season_observations, IsEmpty());

  // The limit is part of the SQL, ahead of decoding, so a row dropped for a damaged line would
  // shorten the list rather than be replaced by the next one.
  EXPECT_EQ(TakeSnapshot(s, kCtx, 2).snapshot.observations.size(), 2u);

  // A marker later than every observation: an empty season list, left out of the JSON.
  RawDb raw(db);
  raw.Exec("INSERT INTO capture_meta (key, value) VALUES ('season_started_at', '2027-01-01T00:00:00Z')");
  read = TakeSnapshot(s, kCtx, 0);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.snapshot.season_started_at, "2027-01-01T00:00:00Z");
  EXPECT_THAT(read.snapshot.season_observations, IsEmpty());
  EXPECT_THAT(SnapshotJson(read.snapshot), Not(HasSubstr("seasonObservations")));
  EXPECT_THAT(SnapshotJson(read.snapshot), HasSubstr(R"("seasonStartedAt":"2027-01-01T00:00:00Z")"));

  // From the season start on: the strongest per owner and slot.
  ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "2", .slot = 1, .power = 6500000, .timestamp_unix = 1797400300}), "", ""));
  // The marker falls 20 seconds after the first sighting and 80 seconds before the second. The
  // 6500000 sighting just saved is newer than the 7000000 one in the same slot but must lose to
  // it, since power ranks before time.
  raw.Exec("UPDATE capture_meta SET value = '2026-12-16T05:47:00Z' WHERE key = 'season_started_at'");
  // The blanks around the time are deliberate: the function trims them before binding, and a text
  // that is blank throughout returns an empty list without a query.
  auto season = BestFormationsSince(s, kCtx, " 2026-12-16T05:47:00Z ", 0);
  ASSERT_TRUE(season);
  powers.clear();
  for (const Observation& o : *season) powers.push_back(o.power);
  EXPECT_THAT(powers, ElementsAre(7000000, 6000000));  // 1797400000 (owner 1, slot 1) is before the marker
  EXPECT_THAT(*BestFormationsSince(s, kCtx, "  ", 0), IsEmpty());

  // A current formation whose stored line is damaged is left out, without an error.
  raw.Exec("UPDATE observations SET raw_json = '{not json' WHERE power = 6000000");
  // The marker now lies before the damaged sighting, so the season query meets it too. Its sort
  // takes the timestamp from the line only behind json_valid; without that guard the whole
  // statement would fail.
  read = TakeSnapshot(s, kCtx, 0);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.snapshot.observations.size(), 2u);
  ASSERT_TRUE(s.Close());
  // ... and the next open does not trip over it either.
  Store again = OpenOrDie(db);
  EXPECT_TRUE(TakeSnapshot(again, kCtx, 0).status);
}

// The current formation of owner 1, slot 1 after the next open, as "power|observation power".
std::string CurrentAfterReopen(const fs::path& db) {
  { Store s = OpenOrDie(db); }
  // The store above is destroyed at the end of its block, so the maintenance has run before this
  // reads. Selecting both powers shows which observation the row points to and that its own copy
  // of the power agrees.
  return RawDb(db).Text(
      "SELECT c.power || '|' || o.power FROM current_formations c JOIN observations o ON o.id = c.observation_id"
      " WHERE c.owner_uid = '1' AND c.squad_slot = 1");
}

TEST(OpeningSequence, ReconcilesCurrentFormationsWithNearPeakSightings) {
  struct Case {
    const char* name;
    int64_t stored_power;  // the older sighting, made current by hand
    int64_t newer_power;   // the newest sighting of the slot
    const char* want;
  };
  // A weaker sighting needs power * 1000 >= stored * 900 and at least 1000000. For 4500000 against
  // 5000000 both sides are 4500000000, so it wins; 4000000 gives 4000000000 and stays out. 850000
  // passes the ratio, 850000000 against 810000000, but fails the floor.
  const Case cases[] = {
      {"stronger newer sighting wins", 2000000, 5000000, "5000000|5000000"},
      {"within ten percent of the stored one wins", 5000000, 4600000, "4600000|4600000"},
      {"exactly ninety percent wins", 5000000, 4500000, "4500000|4500000"},
      {"further below stays", 5000000, 4000000, "5000000|5000000"},
      {"near but below a million stays", 900000, 850000, "900000|900000"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path db = dir / "obs.db";
    {
      Store s = OpenOrDie(db);
      ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "1", .power = c.stored_power, .timestamp_unix = 1797400000}), "", ""));
      ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "1", .power = c.newer_power, .timestamp_unix = 1797400500}), "", ""));
    }
    // Points the row back at the older sighting, whichever one the saves left current. The lookup
    // by power relies on the two powers of a case being different.
    RawDb(db).Exec(
        "UPDATE current_formations SET (observation_id, power, updated_at) = (SELECT id, power, observed_at FROM"
        " observations WHERE power = " + std::to_string(c.stored_power) + ") WHERE owner_uid = '1'");
    EXPECT_EQ(CurrentAfterReopen(db), c.want) << c.name;
  }
}

TEST(OpeningSequence, RestoresSourceRanksAndPowersOfCurrentFormations) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  {
    Store s = OpenOrDie(db);
    ASSERT_TRUE(s.Save(kCtx, MakeSighting({.owner = "1", .target = 1}), "", ""));
  }
  const int64_t rank = RawDb(db).Int("SELECT source_rank FROM current_formations");
  // Rank 0 marks a row whose rank was never computed, so a fixture ranking 0 would make the check
  // after the reopen meaningless.
  ASSERT_GT(rank, 0);
  RawDb(db).Exec("UPDATE current_formations SET source_rank = 0, power = 123");
  // The slot has one observation, already the current one, so reconciling finds nothing to
  // replace. The 123 is corrected by the separate power sync, which copies the observation's
  // power.
  EXPECT_EQ(CurrentAfterReopen(db), "5000000|5000000");
  EXPECT_EQ(RawDb(db).Int("SELECT source_rank FROM current_formations"), rank);
}

// What the status page reads every few seconds, on a store with a good amount of data.
TEST(StatusRead, SnapshotAndEveryBoardOnAFilledStore) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  testsupport::FakeClock clock(*base::ParseRfc3339("2026-12-20T10:00:00Z"));
  base::ScopedClock use(&clock);
  constexpr int kPlayers = 300;
  std::string lines;
  for (int p = 0; p < kPlayers; ++p) {
    for (int slot = 1; slot <= 4; ++slot) {
      for (int k = 0; k < 3; ++k) {
        // The steps keep each sighting's power and time distinct: slot and k add at most 402 to
        // the power, below the 1000 between players, and at most 42 seconds, below the 60 between
        // them. Within a slot, k = 2 is both the strongest and the newest.
        lines += SightingLine({.owner = std::to_string(100000 + p), .slot = slot,
                               .power = 1000000 + p * 1000 + slot * 100 + k,
                               .timestamp_unix = 1797400000 + p * 60 + slot * 10 + k});
      }
    }
  }
  Store s = OpenOrDie(db);
  ImportResult imported = s.ImportJsonlBytes(kCtx, lines, "mem", "", "");
  ASSERT_TRUE(imported.status) << imported.status.error().text();
  // 300 players with 4 slots and 3 sightings each make 3600 lines, and none may be dropped as a
  // duplicate.
  ASSERT_EQ(imported.added, kPlayers * 12);
  ASSERT_TRUE(s.StartCaptureSeason(kCtx).status);

  observe::MemberListSnapshot members{"al1", {}, clock.Now()};
  observe::VsDayMap days;
  for (int p = 0; p < kPlayers; ++p) {
    members.rows.push_back({std::to_string(100000 + p), "P" + std::to_string(p), p, p * 7, p * 1000});
    // Indexing creates a day when its first row arrives; the loop below then gives it its number
    // and time, which must match its key.
    for (int d = 1; d <= 7; ++d) days[d].rows.push_back({std::to_string(100000 + p), "P", "", "", "", p * d});
  }
  for (auto& [d, day] : days) {
    day.day = d;
    day.updated_at = clock.Now();
  }
  ASSERT_TRUE(SaveMemberList(s, kCtx, members));
  ASSERT_TRUE(SaveVsDays(s, kCtx, days));
  ASSERT_TRUE(SaveCanyon(s, kCtx, observe::CanyonSnapshot{.config_id = 1}));
  ASSERT_TRUE(s.Close());

  // Reading through a newly opened store shows that the data came from the file and outlived the
  // opening maintenance.
  Store reader = OpenOrDie(db);
  const SnapshotRead read = TakeSnapshot(reader, kCtx, 0);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.snapshot.observation_count, kPlayers * 12);
  EXPECT_EQ(read.snapshot.observations.size(), size_t(kPlayers * 4));
  EXPECT_THAT(read.snapshot.season_observations, IsEmpty());  // the season began after every sighting
  int64_t all = 0;
  for (const SquadSourceStats& st : read.snapshot.squad_sources) all += st.all;
  // Every slot is within 1 to 4 and all counts a formation whatever its source, so the sum equals
  // the 1200 current formations.
  EXPECT_EQ(all, kPlayers * 4);
  EXPECT_EQ(LoadVsDays(reader, kCtx)->size(), 7u);
  EXPECT_EQ(LoadVsWeeks(reader, kCtx)->size(), 1u);
  EXPECT_EQ(LoadMemberList(reader, kCtx)->rows.size(), size_t(kPlayers));
  // Nothing was saved for the donation weeks or the boards after them, so these loads must succeed
  // on absent data; only the canyon below was stored.
  EXPECT_TRUE(LoadDonationWeeks(reader, kCtx));
  EXPECT_TRUE(LoadBoard<observe::LeagueSnapshot>(reader, kCtx));
  EXPECT_TRUE(LoadBoard<observe::TrainsSnapshot>(reader, kCtx));
  EXPECT_TRUE(LoadBoard<observe::TrucksSnapshot>(reader, kCtx));
  EXPECT_TRUE(LoadBoard<observe::AlliancePowerBoard>(reader, kCtx));
  EXPECT_TRUE(LoadBoard<observe::SkysharkBoard>(reader, kCtx));
  EXPECT_TRUE(LoadEvents(reader, kCtx));
  EXPECT_EQ(LoadCanyon(reader, kCtx)->config_id, 1);
  EXPECT_TRUE(LoadDesert(reader, kCtx));
  EXPECT_EQ(LoadVirus(reader, kCtx), observe::VirusSnapshot{});
  EXPECT_TRUE(LoadInitiatorVirus(reader, kCtx).status);
}

}  // namespace
}  // namespace ostvald::storage

/*
 * Saves canyon, desert and virus snapshots to a real database file and checks what comes back,
 * above all which parts a sparse save replaces, keeps or ignores. Two builders supply the full
 * canyon and desert snapshots that the round trips compare against. Within a test the saves build
 * on one another, so a later expectation often depends on rows left by an earlier save and the
 * order of the steps matters. Every test has its own temporary directory, so no rows pass between
 * tests.
 */
#include "storage/activities_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using namespace observe;
using testsupport::RawDb;
using testsupport::TempDir;
using testsupport::At;
using testsupport::Must;
using testsupport::OpenOrDie;
using testsupport::kCtx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The slots and participants are deliberately not in the order a load returns, so a round trip
// also proves the sorting. The half second in stage_end_at and the times left unset must survive
// as well.
CanyonSnapshot FullCanyon() {
  CanyonSnapshot c;
  c.config_id = 7;
  c.battle_day = "2026-12-19";
  c.season = 3;
  c.stage = 2;
  c.act_id = 99;
  c.stage_end_at = At("2026-12-19T20:00:00.5Z");
  c.team_a_period = 1;
  c.team_b_period = 2;
  c.team_a_open_at = At("2026-12-19T14:00:00Z");
  c.matchups = {CanyonMatchup{.battle_period = 1, .self_assigned = true,
                              .roles = {CanyonRole{"NWD", "al1", "North Wind", "", 1234, 1}}}};
  c.slots = {{2, At("2026-12-19T18:00:00Z"), At("2026-12-19T19:00:00Z"), At("2026-12-19T17:50:00Z")},
             {1, At("2026-12-19T14:00:00Z"), At("2026-12-19T15:00:00Z"), {}}};
  c.participants = {{"u1", "Ann", 1234, 1, 1, 0, {1, 2}, 25, 5000000, 300},
                    {"u2", "Bo", 1234, 1, 1, 0, {}, 24, 9000000, 100},
                    {"u3", "Cy", 1234, 1, 0, 1, {2}, 20, 1000, 0}};
  c.updated_at = At("2026-12-16T10:00:00Z");
  return c;
}

TEST(CanyonStore, RoundTripsAndPartialSavesKeepWhatTheyDoNotCarry) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  {
    // The first store is closed and destroyed before the second opens, so the load below can only
    // come from the file.
    Store s = OpenOrDie(db);
    ASSERT_TRUE(SaveCanyon(s, kCtx, FullCanyon()));
    ASSERT_TRUE(s.Close());
  }
  Store s = OpenOrDie(db);
  CanyonSnapshot want = FullCanyon();
  // Slots by period; participants by group, state, then strongest first.
  std::swap(want.slots[0], want.slots[1]);
  // u3 leads because its fifth value is 0 where the others have 1; u2 then precedes u1 with
  // 9000000 against 5000000.
  want.participants = {want.participants[2], want.participants[1], want.participants[0]};
  EXPECT_EQ(Must(LoadCanyon(s, kCtx)), want);

  // Only a config id: the event row is replaced, slots and participants stay.
  ASSERT_TRUE(SaveCanyon(s, kCtx, CanyonSnapshot{.config_id = 8, .updated_at = At("2026-12-17T10:00:00Z")}));
  CanyonSnapshot loaded = Must(LoadCanyon(s, kCtx));
  EXPECT_EQ(loaded.config_id, 8);
  // The event row is not merged field by field: season was 3 and falls back to 0 because the new
  // snapshot leaves it out. The matchups go with it, unlike the slots.
  EXPECT_EQ(loaded.season, 0);
  EXPECT_THAT(loaded.matchups, IsEmpty());
  EXPECT_EQ(loaded.slots, want.slots);
  EXPECT_EQ(loaded.participants, want.participants);

  // Participants but no slots: the list is replaced, the slots stay.
  ASSERT_TRUE(SaveCanyon(s, kCtx, CanyonSnapshot{.participants = {{"u9", "Di", 1, 1, 2, 0, {}, 1, 2, 3}}}));
  // This snapshot has no config id, yet one participant is enough for the save to take effect, and
  // u9 displaces the three stored before.
  loaded = Must(LoadCanyon(s, kCtx));
  EXPECT_EQ(loaded.slots, want.slots);
  ASSERT_EQ(loaded.participants.size(), 1u);
  EXPECT_EQ(loaded.participants[0].uid, "u9");
  EXPECT_FALSE(loaded.updated_at.IsZero());  // an untimed snapshot is stamped with now

  // Nothing to carry: nothing changes.
  ASSERT_TRUE(SaveCanyon(s, kCtx, CanyonSnapshot{.season = 5}));
  // A season alone does not count as content. Comparing with the previous load covers updated_at
  // too, so an ignored save must not stamp a new time.
  EXPECT_EQ(Must(LoadCanyon(s, kCtx)), loaded);
}

// Already in load order, so tests can compare a loaded snapshot with it directly.
DesertSnapshot FullDesert() {
  DesertSnapshot d;
  d.config_id = 4;
  d.battle_day = "2026-12-18";
  d.season = 2;
  d.stop_sign_up_at = At("2026-12-18T01:00:00Z");
  d.team_a_period = 1;
  d.team_b_period = 2;
  d.team_a_open_at = At("2026-12-18T14:00:00Z");
  d.team_b_open_at = At("2026-12-18T22:00:00Z");
  // True here so that later saves show what happened to the event row: it stays true when a save
  // is ignored and turns false when the row is replaced.
  d.had_team2 = true;
  d.slots = {{1, At("2026-12-18T14:00:00Z"), At("2026-12-18T15:00:00Z")}};
  d.participants = {{"u1", "Ann", 1234, 1, 1, 1, {1}, true, 25, 5000000, 4000000, 1000000},
                    {"u2", "Bo", 1234, 1, 2, 1, {}, false, 22, 100, 50, 50}};
  d.updated_at = At("2026-12-16T10:00:00Z");
  return d;
}

TEST(DesertStore, RoundTripsAndAnEmptySnapshotChangesNothing) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  ASSERT_TRUE(SaveDesert(s, kCtx, FullDesert()));
  EXPECT_EQ(Must(LoadDesert(s, kCtx)), FullDesert());

  // A battle day without a config id, slots or participants is ignored, so it cannot wipe the
  // stored event.
  ASSERT_TRUE(SaveDesert(s, kCtx, DesertSnapshot{.battle_day = "2027-01-01", .had_team2 = false}));
  EXPECT_EQ(Must(LoadDesert(s, kCtx)), FullDesert());

  // Slots only: the event row follows the snapshot, the participants stay.
  ASSERT_TRUE(SaveDesert(s, kCtx, DesertSnapshot{.slots = {{3, At("2026-12-25T14:00:00Z"), {}}}}));
  DesertSnapshot loaded = Must(LoadDesert(s, kCtx));
  EXPECT_EQ(loaded.config_id, 0);
  EXPECT_FALSE(loaded.had_team2);
  EXPECT_THAT(loaded.slots, ElementsAre(DesertTimeSlot{3, At("2026-12-25T14:00:00Z"), {}}));
  EXPECT_EQ(loaded.participants, FullDesert().participants);
}

TEST(ActivityStore, NewDatabaseLoadsEmptyEvenWithStrayParticipantRows) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  Store s = OpenOrDie(db);
  // Written past the store, because these participants have no event row beside them. Such rows
  // alone must not make a load return anything but the default snapshot.
  RawDb(db).Exec(
      "INSERT INTO canyon_participants (uid, observed_at) VALUES ('u1', '');"
      "INSERT INTO desert_participants (uid, observed_at) VALUES ('u1', '');");
  EXPECT_EQ(Must(LoadCanyon(s, kCtx)), CanyonSnapshot{});
  EXPECT_EQ(Must(LoadDesert(s, kCtx)), DesertSnapshot{});
  EXPECT_EQ(LoadVirus(s, kCtx), VirusSnapshot{});
  const InitiatorVirusRead initiators = LoadInitiatorVirus(s, kCtx);
  EXPECT_TRUE(initiators.status);
  EXPECT_THAT(initiators.rows, IsEmpty());
}

TEST(VirusStore, OwnFiguresAreStoredOnlyWhenTheyCarrySomething) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  // Fixes the current time, so the stamp given to an untimed snapshot can be compared exactly. The
  // clock is declared first because it must outlive this guard.
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  ASSERT_TRUE(SaveVirus(s, kCtx, VirusSnapshot{.brightness_level = 3, .source = "x"}));
  EXPECT_EQ(LoadVirus(s, kCtx), VirusSnapshot{});

  // A uid alone is enough to be stored, whereas the level and source above were not.
  ASSERT_TRUE(SaveVirus(s, kCtx, VirusSnapshot{.uid = "u1"}));
  EXPECT_EQ(LoadVirus(s, kCtx), (VirusSnapshot{.uid = "u1", .updated_at = clock.Now()}));

  // Its time, 09:00, is earlier than the 10:00 stamp already stored, and it still replaces the
  // row: the save does not keep the newer of the two.
  const VirusSnapshot full{"u1", 4500, 30, 12, "user.effect.info", At("2026-12-16T09:00:00.123Z")};
  ASSERT_TRUE(SaveVirus(s, kCtx, full));
  EXPECT_EQ(LoadVirus(s, kCtx), full);
}

TEST(VirusStore, InitiatorsSkipEmptyValuesKeepKnownNamesAndComeNewestFirst) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  ASSERT_TRUE(SaveInitiatorVirus(
      s, kCtx,
      {{"u1", "Ann", 4000, "team-1", "push.alliance.march", At("2026-12-16T08:00:00Z")},
       {"u2", "Bo", 0, "team-2", "x", At("2026-12-16T09:00:00Z")},  // no value: skipped
       {"", "Nobody", 10, "", "", {}},                               // no uid: skipped
       {"u3", "Cy", 3000, "team-3", "x", At("2026-12-16T07:00:00Z")}}));
  // The second save for u1 has no name, so Ann stays, while the value goes from 4000 to 4200 and
  // the team, source and time are replaced. The result is still one row for u1, now at 09:30 and
  // so ahead of u3 at 07:00.
  ASSERT_TRUE(SaveInitiatorVirus(s, kCtx, {{"u1", "", 4200, "team-9", "y", At("2026-12-16T09:30:00Z")}}));
  const InitiatorVirusRead read = LoadInitiatorVirus(s, kCtx);
  ASSERT_TRUE(read.status);
  EXPECT_THAT(read.rows, ElementsAre(InitiatorVirusSnapshot{"u1", "Ann", 4200, "team-9", "y", At("2026-12-16T09:30:00Z")},
                                     InitiatorVirusSnapshot{"u3", "Cy", 3000, "team-3", "x", At("2026-12-16T07:00:00Z")}));
}

}  // namespace
}  // namespace ostvald::storage

/*
 * Checks how a new formation power changes four stored places for one owner and squad slot: the
 * current formation, the trusted peak, the untrusted peak and the review candidates. Sightings
 * built by Sight go through Store::Save or a JSONL import, and a second raw connection to the same
 * database file then reads the tables, so the decision is tested together with the writes it
 * causes. Only one test calls EvaluateHwm and HeroIdsMatch directly. Cases that share a database
 * stay apart by owner, while the order of saves within one owner matters, because each save is
 * judged against the peak left by the ones before it.
 */
#include "storage/hwm.h"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe/formation.h"
#include "storage/store.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using observe::Observation;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::kCtx;
using ::testing::ElementsAre;

// Sightings a few minutes old, so the 30-day rule of the current formation stays out of the
// way unless a case asks for it.
const int64_t kRecent = int64_t(std::time(nullptr)) - 600;

// Every sighting lands in slot 2 with the same line-up and time unless changed, so two of them
// meet in the same stored rows and differ only in what a case names.
Sighting Sight(int64_t target, int64_t power, std::vector<int64_t> heroes = {11, 12, 13}) {
  return Sighting{.slot = 2, .target = target, .power = power, .hero_ids = std::move(heroes),
                      .timestamp_unix = kRecent};
}

// A low-power world march with no target and no rally: classified as a truck.
Sighting Truck() {
  // The time is a minute after a default sighting, so in truck_blocked the stored formation does
  // not survive merely by being newer.
  Sighting s = Sight(0, 50000);
  s.timestamp_unix = kRecent + 60;
  return s;
}

// One row of the table: the sightings in before are saved in order to set up the slot, then now is
// saved, and the expectations describe the effect of now alone.
struct HwmCase {
  const char* name;
  std::vector<Sighting> before;
  Sighting now;
  // What the new sighting did to the four places of its (owner, slot).
  bool current_is_new;
  // False covers two outcomes: the slot has no trusted peak, or it still has the one from before.
  bool confirmed_is_new;
  std::string legacy_reason;     // "" when the new sighting wrote no untrusted peak
  std::string candidate_reason;  // "" when it added no candidate
};

TEST(PowerPeaks, DecisionTableThroughSave) {
  const Sighting peak = Sight(1, 5000000);
  const Sighting peak_without_heroes = Sight(1, 5000000, {});
  // Takes its sighting by value, so changing a copy leaves peak intact for the other rows.
  auto with = [](Sighting s, auto&& change) {
    change(s);
    return s;
  };
  // Against a stored peak of 5000000, target 2 with 4600000 (92 percent) replaces the current
  // formation but 4000000 (80 percent) does not, unless the current one is 40 days old and so past
  // the 30-day rule. For target 37 the line-up decides the reason: {13, 11, 12, 12} has the same
  // distinct ids as {11, 12, 13} and gives b_hard_block, while {11, 12, 14} gives b_hero_mismatch.
  const std::vector<HwmCase> cases = {
      {"invalid_identity slot 0", {}, with(Sight(1, 5000000), [](auto& s) { s.slot = 0; }), false, false, "", ""},
      {"invalid_identity slot 5", {}, with(Sight(1, 5000000), [](auto& s) { s.slot = 5; }), false, false, "", ""},
      {"invalid_identity no power", {}, Sight(1, 0), false, false, "", ""},
      {"truck_blocked", {peak}, Truck(), false, false, "", ""},
      {"truck_seed_empty", {}, Truck(), true, false, "", ""},
      {"blocked_scout", {}, Sight(17, 5000000), false, false, "", ""},
      {"c_junk", {}, Sight(6, 80000), false, false, "", ""},
      {"c_hard_block above", {peak}, Sight(6, 8000000), true, false, "c_hard_block", "c_above_trusted"},
      {"c_hard_block below", {peak}, Sight(3, 4800000), true, false, "c_hard_block", ""},
      {"c_bootstrap_legacy", {}, Sight(3, 200000), true, false, "c_bootstrap_legacy", ""},
      {"b_hard_block", {peak}, Sight(37, 6000000, {13, 11, 12, 12}), true, false, "b_hard_block", "b_above_trusted"},
      {"b_hero_mismatch", {peak}, Sight(37, 6000000, {11, 12, 14}), true, false, "b_hero_mismatch", "b_hero_mismatch"},
      {"b_no_hero_match", {peak_without_heroes}, Sight(37, 6000000), true, false, "b_no_hero_match",
       "b_missing_stored_heroes"},
      {"b_bootstrap_legacy", {}, Sight(37, 6000000), true, false, "b_bootstrap_legacy", ""},
      {"a_not_higher near", {peak}, Sight(2, 4600000), true, false, "", ""},
      {"a_not_higher far", {peak}, Sight(2, 4000000), false, false, "", ""},
      {"a_not_higher stale current",
       {with(peak, [](auto& s) { s.timestamp_unix = kRecent - 40 * 86400; })},
       Sight(2, 4000000), true, false, "", ""},
      {"a_raise first", {}, Sight(1, 5000000), true, true, "", ""},
      {"a_raise higher", {peak}, Sight(10, 6000000), true, true, "", ""},
      {"review_candidate", {}, Sight(132, 2000000), false, false, "", "review_id"},
      {"review_candidate under the floor", {},
       with(Sight(132, 50000), [](auto& s) { s.command = "push.alliance.march.refresh"; }), false, false, "", ""},
      // The same sighting from a world march is a low-power escort: a truck.
      {"truck_seed_empty from an unlisted target", {}, Sight(132, 50000), true, false, "", ""},
      {"review_candidate below the peak", {peak}, Sight(196, 2000000), false, false, "", ""},
  };

  TempDir tmp;
  auto store = Store::Open(tmp / "observer.db");
  ASSERT_TRUE(store) << store.error().text();
  RawDb raw(tmp / "observer.db");
  int n = 0;
  for (const HwmCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string owner = "owner" + std::to_string(++n);  // every case on its own player
    for (Sighting s : c.before) {
      s.owner = owner;
      ASSERT_TRUE(store->Save(kCtx, MakeSighting(s), "", "")) << c.name;
    }
    Sighting now = c.now;
    now.owner = owner;
    const Observation obs = MakeSighting(now);
    // The peak tables refer to observations by this id, so comparing it with a stored one tells
    // whether the new sighting or an earlier one holds the place.
    const std::string id = ObservationId(obs);
    auto saved = store->Save(kCtx, obs, "", "");
    ASSERT_TRUE(saved) << saved.error().text();
    // The value must be true as well as free of error: the sighting has to be added as a new
    // observation for the checks below to be about it.
    ASSERT_TRUE(*saved);

    const std::string where = " WHERE owner_uid = '" + owner + "' AND squad_slot = " + std::to_string(now.slot);
    EXPECT_EQ(raw.Text("SELECT observation_id FROM current_formations" + where) == id, c.current_is_new);
    EXPECT_EQ(raw.Text("SELECT observation_id FROM confirmed_hwm" + where) == id, c.confirmed_is_new);
    // The count covers the whole slot, not just this id, so it also requires that the sightings in
    // before left no untrusted peak. That holds because each of them is a trusted one.
    if (c.legacy_reason.empty()) {
      EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM legacy_hwm" + where), 0);
    } else {
      EXPECT_EQ(raw.Text("SELECT reason FROM legacy_hwm" + where), c.legacy_reason);
    }
    // Candidates are looked up by observation id, so only an entry made for the new sighting
    // counts.
    if (c.candidate_reason.empty()) {
      EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM hwm_candidates WHERE observation_id = '" + id + "'"), 0);
    } else {
      EXPECT_EQ(raw.Text("SELECT reason FROM hwm_candidates WHERE observation_id = '" + id + "'"), c.candidate_reason);
    }
    // A trusted peak only ever belongs to a verified trusted sighting.
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM confirmed_hwm" + where + " AND verified <> 1"), 0);
  }
}

// An import remembers the line-ups of the peaks it wrote instead of reading them back: a
// tier-2 sighting meets the same decision as through Save, which always reads the stored JSON.
TEST(PowerPeaks, AnImportComparesWithThePeaksItWroteLikeSave) {
  // Each inner list is the history of one owner. In the fourth, the peak rises to 7000000 with
  // line-up {21}, so the sighting of 8000000 with {21} matches and gives b_hard_block; a memory
  // still holding {11, 12, 13} would give b_hero_mismatch.
  const std::vector<std::vector<Sighting>> slots = {
      {Sight(1, 5000000), Sight(37, 6000000, {13, 11, 12, 12})},     // b_hard_block
      {Sight(1, 5000000), Sight(37, 6000000, {11, 12, 14})},         // b_hero_mismatch
      {Sight(1, 5000000, {}), Sight(37, 6000000)},                   // b_no_hero_match
      {Sight(1, 5000000), Sight(10, 7000000, {21}), Sight(37, 8000000, {21})},  // a raised peak
      {Sight(1, 5000000), Sight(37, 4000000), Sight(1, 5000000)},    // below; the peak seen again
  };
  TempDir tmp;
  std::string lines;
  {
    // Both stores live in this block and are destroyed at its end, before the raw connections open
    // the files.
    Store saved = std::move(*Store::Open(tmp / "saved.db"));
    int n = 0;
    for (const auto& slot : slots) {
      const std::string owner = "owner" + std::to_string(++n);
      int at = 0;
      for (Sighting s : slot) {
        s.owner = owner;
        // Steps of 60 seconds keep each history in time order and make the repeated peak of the
        // last list a separate sighting, 120 seconds after the first.
        s.timestamp_unix += 60 * ++at;
        ASSERT_TRUE(saved.Save(kCtx, MakeSighting(s), "", ""));
        // Lines are collected in the order of the saves, so the import meets the same sequence of
        // peaks.
        lines += testsupport::SightingLine(s);
      }
    }
    Store imported = std::move(*Store::Open(tmp / "imported.db"));
    ASSERT_TRUE(imported.ImportJsonlBytes(kCtx, lines, "", "", "").status);
  }
  const char* kPeakRows[] = {
      "SELECT owner_uid, squad_slot, observation_id, power, march_target FROM confirmed_hwm ORDER BY 1, 2",
      "SELECT owner_uid, squad_slot, observation_id, power, reason FROM legacy_hwm ORDER BY 1, 2",
      "SELECT observation_id, power, reason FROM hwm_candidates ORDER BY 1",
      "SELECT owner_uid, squad_slot, observation_id, power FROM current_formations ORDER BY 1, 2",
  };
  RawDb saved(tmp / "saved.db"), imported(tmp / "imported.db");
  // Rows are compared by position, which is why each query has an ORDER BY.
  for (const char* sql : kPeakRows) EXPECT_EQ(imported.Rows(sql), saved.Rows(sql)) << sql;
  // Equal databases could still be wrong in the same way, so the reasons are also pinned to known
  // values, one for each owner.
  EXPECT_THAT(imported.Rows("SELECT reason FROM legacy_hwm ORDER BY owner_uid"),
              ElementsAre("b_hard_block", "b_hero_mismatch", "b_no_hero_match", "b_hard_block", "b_hard_block"));
}

// What another connection changes between two batches of an import is read back, not what the
// import remembers of its own writes.
TEST(PowerPeaks, AnImportReadsPeaksAnotherConnectionChanged) {
  TempDir tmp;
  Sighting peak = Sight(1, 5000000);
  std::string lines = testsupport::SightingLine(peak);
  // More lines than one batch holds, so the tier-2 sighting comes in a later batch.
  for (int i = 0; i < 1000; ++i) {
    Sighting other = Sight(1, 3000000);
    // Own owners keep the filler away from the slot of owner 1001. With the peak in front there
    // are 1001 lines before the last sighting, one more than a batch of 1000 can hold.
    other.owner = "filler" + std::to_string(i);
    lines += testsupport::SightingLine(other);
  }
  Sighting above = Sight(37, 6000000);
  above.timestamp_unix += 60;
  lines += testsupport::SightingLine(above);

  Store s = std::move(*Store::Open(tmp / "observer.db"));
  RawDb raw(tmp / "observer.db");
  bool changed = false;
  // The import calls this after committing a batch, when its transaction is closed, so the other
  // connection can see the peak and write to it.
  const ImportProgress progress = [&](int64_t, int64_t) {
    if (changed) return;
    // The stored peak loses its line-up.
    raw.Exec("UPDATE observations SET raw_json = json_remove(raw_json, '$.heroes') WHERE id = (SELECT observation_id"
             " FROM confirmed_hwm WHERE owner_uid = '1001' AND squad_slot = 2)");
    // One changed row proves that the peak was already committed. Until that happens, the next
    // call tries again.
    changed = raw.Int("SELECT changes()") == 1;
  };
  ASSERT_TRUE(s.ImportJsonlBytes(kCtx, lines, "", "", "", progress).status);
  ASSERT_TRUE(changed);
  // Of the two observations of owner 1001 only the later one still has heroes, so the edit was not
  // undone by the import.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations WHERE owner_uid = '1001' AND raw_json LIKE '%heroes%'"), 1);
  // The line-ups were equal before the edit, so an import relying on its own memory would report
  // b_hard_block here and b_above_trusted below.
  EXPECT_EQ(raw.Text("SELECT reason FROM legacy_hwm WHERE owner_uid = '1001' AND squad_slot = 2"), "b_no_hero_match");
  EXPECT_EQ(raw.Text("SELECT reason FROM hwm_candidates WHERE owner_uid = '1001'"), "b_missing_stored_heroes");
}

TEST(PowerPeaks, PureDecisionCoversTheRowsSaveCannotReachAlone) {
  Observation row = MakeSighting(Sight(37, 6000000));
  observe::ClassifyFormationSource(&row);
  // A known line-up on a new record with no heroes never matches.
  Observation no_heroes = row;
  no_heroes.heroes.clear();
  // Two empty line-ups do not match: a record without heroes gives nothing to compare.
  EXPECT_FALSE(HeroIdsMatch(no_heroes, {}));
  // The power of 6000000 is below the trusted 7000000, so candidate stays false although
  // candidate_why is filled. The whole struct is compared, so the fields not named here must keep
  // their defaults.
  EXPECT_EQ(EvaluateHwm({.has_trusted_peak = true, .trusted_power = 7000000, .stored_hero_ids = {11}}, no_heroes),
            (HwmDecision{.allow_latest = true, .allow_legacy = true, .candidate_why = "b_hero_mismatch",
                         .diag = "b_hero_mismatch"}));
  // A truck flagged by its source alone is still a truck.
  Observation sourced = MakeSighting(Sight(1, 5000000));
  sourced.formation_source = "truck";
  // The current formation is what makes this truck_blocked; an empty slot gives truck_seed_empty,
  // as in the table above.
  EXPECT_EQ(EvaluateHwm({.has_current_formation = true}, sourced).diag, "truck_blocked");
}

TEST(PowerPeaks, UntrustedPeakKeepsTheHighestPowerAndTheLatestReason) {
  TempDir tmp;
  Store s = std::move(*Store::Open(tmp / "observer.db"));
  ASSERT_TRUE(s.Save(kCtx, MakeSighting(Sight(37, 6000000)), "", ""));
  ASSERT_TRUE(s.Save(kCtx, MakeSighting(Sight(1, 5000000)), "", ""));   // trusted peak below
  ASSERT_TRUE(s.Save(kCtx, MakeSighting(Sight(6, 3000000)), "", ""));   // lower, new reason
  RawDb raw(tmp / "observer.db");
  // Power and target still come from the first save, while the reason comes from the third, which
  // had only 3000000.
  EXPECT_THAT(raw.Rows("SELECT power, march_target, reason FROM legacy_hwm"), ElementsAre("6000000|37|c_hard_block"));
  // A candidate re-sighted refreshes its reason.
  const Observation above = MakeSighting(Sight(6, 9000000));
  ASSERT_TRUE(s.Save(kCtx, above, "", ""));
  // The query needs no filter because the three earlier saves add no candidate: two had no trusted
  // peak above which to rise, and the third was below it.
  EXPECT_EQ(raw.Text("SELECT reason || '|' || heroes_json FROM hwm_candidates"),
            "c_above_trusted|" + raw.Text("SELECT json_extract(raw_json, '$.heroes') FROM observations WHERE id = '" +
                                          ObservationId(above) + "'"));
}

TEST(PowerPeaks, ConfirmedObservationsStrongestFirstAndAttachedPeaks) {
  TempDir tmp;
  Store s = std::move(*Store::Open(tmp / "observer.db"));
  // A failed ASSERT inside a lambda leaves only the lambda, so the test would go on with fewer
  // rows and fail at the size check.
  auto save = [&](std::string owner, int64_t slot, int64_t power, int64_t at) {
    Sighting plan = Sight(1, power);
    plan.owner = std::move(owner);
    plan.slot = slot;
    plan.timestamp_unix = at;
    ASSERT_TRUE(s.Save(kCtx, MakeSighting(plan), "", ""));
  };
  save("a", 1, 3000000, kRecent);
  save("b", 1, 5000000, kRecent);
  save("c", 2, 3000000, kRecent + 5);  // same power as a, updated later
  RawDb raw(tmp / "observer.db");
  raw.Exec("UPDATE players SET hq_level = 30 WHERE uid = 'b'");

  // A limit of 0 returns all the peaks, while the limit of 2 further down cuts the list.
  auto all = s.ConfirmedObservations(kCtx, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].owner_uid, "b");
  // Owners c and a tie at 3000000, and the one seen 5 seconds later comes first.
  EXPECT_EQ((*all)[1].owner_uid, "c");
  EXPECT_EQ((*all)[2].owner_uid, "a");
  EXPECT_EQ((*all)[0].confirmed_power, 5000000);
  EXPECT_TRUE((*all)[0].confirmed_verified);
  EXPECT_EQ((*all)[0].formation_source, "march");
  EXPECT_EQ((*all)[0].peak_observation_id, raw.Text("SELECT observation_id FROM confirmed_hwm WHERE owner_uid = 'b'"));
  EXPECT_EQ(s.ConfirmedObservations(kCtx, 2)->size(), 2u);

  // Owner b has a peak in slot 1 but none in slot 3, so one call shows both outcomes.
  std::vector<Observation> listed = {MakeSighting({.owner = "b", .slot = 1, .power = 100}),
                                     MakeSighting({.owner = "b", .slot = 3, .power = 100})};
  ASSERT_TRUE(s.AttachConfirmedPeaks(kCtx, listed));
  EXPECT_EQ(listed[0].confirmed_power, 5000000);
  // Attaching fills the peak fields beside the observation's own power and does not overwrite it.
  EXPECT_EQ(listed[0].power, 100);
  // Without a stored peak the fields stay at zero and empty, and the call still succeeds.
  EXPECT_EQ(listed[1].confirmed_power, 0);
  EXPECT_EQ(listed[1].peak_observation_id, "");
}

}  // namespace
}  // namespace ostvald::storage

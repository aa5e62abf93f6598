/*
 * Checks the card-form status reads against the full snapshot, on database files in temporary
 * directories. A test saves sightings with SaveAll or edits rows through RawDb, then
 * ExpectSameAsFullSnapshot reads both forms from one store, joins the pages with AllPages and
 * hands them to ExpectSameRows, which compares card by card in ExpectCardOf. The long agreement
 * test carries one `cards` map through its steps, so later reads meet cards kept from earlier ones
 * unless the test clears them. The remaining tests cover the rally figures, the page bounds and
 * the change counters.
 */
#include "storage/status_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "base/text.h"
#include "storage/bookkeeping.h"
#include "storage/snapshot.h"
#include "storage/status_version.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::kCtx;

void SaveAll(const fs::path& db, const std::vector<Sighting>& plans) {
  // A failed ASSERT returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(WithStore(db, [&](Store& s) -> base::Status {
    for (const Sighting& p : plans) {
      // The first failing save ends the loop, and its error becomes the result of WithStore.
      if (auto saved = s.Save(kCtx, MakeSighting(p), "", ""); !saved) return std::unexpected(saved.error());
    }
    return {};
  }));
}

// The card must carry every field the page draws with the value of the full observation, and
// nothing the page does not draw.
void ExpectCardOf(const json& card, const json& full) {
  static const char* kDrawn[] = {"timestamp", "ownerUid", "ownerName", "playerServer", "ownerHqLevel", "ownerIcon",
                                 "ownerIconVer", "allianceName", "allianceAbbr", "allianceIcon", "uuid", "teamUuid",
                                 "marchTarget", "status", "power", "squadSlot", "formationPreset", "droneType",
                                 "droneLevel", "dominatorPresent", "dominatorType", "dominatorLevel",
                                 "formationSource", "marchKind", "isTruck", "confirmedPower", "confirmedVerified"};
  // The null default makes a field absent on both sides equal, while one that has a value on one
  // side only fails under its own name.
  for (const char* key : kDrawn) EXPECT_EQ(card.value(key, json()), full.value(key, json())) << key;
  // Equal sizes must be settled first, since the loop below uses one index for both arrays.
  ASSERT_EQ(card["heroes"].size(), full["heroes"].size());
  for (size_t i = 0; i < card["heroes"].size(); ++i) {
    for (const char* key : {"heroId", "level", "tier", "position", "stars", "starProgress"})
      EXPECT_EQ(card["heroes"][i].value(key, json()), full["heroes"][i].value(key, json())) << key;
    EXPECT_FALSE(card["heroes"][i].contains("skills"));
  }
  for (const char* key : {"rawDecoded", "armyInfoRawBase64", "path", "command", "source", "destination"})
    EXPECT_FALSE(card.contains(key)) << key;
}

// Every page of a formation list, `limit` owners at a time, joined.
json AllPages(Store& s, const FormationCards& known, bool season, int64_t limit, int64_t* owners) {
  json all = json::array();
  *owners = 0;
  // Stops at the page that reaches the total: 3 owners at limit 2 read offsets 0 and 2, and an
  // empty list still reads one page.
  for (int64_t offset = 0;; offset += limit) {
    auto page = ReadFormationPage(s, kCtx, known, season, {offset, limit});
    // ASSERT needs a void function, so the failure is recorded here and the rows gathered so far
    // are returned below. The error text is evaluated only when the check fails, when there is an
    // error to read.
    EXPECT_TRUE(page) << page.error().text();
    if (!page) return all;
    *owners = page->total;
    for (const json& card : json::parse(page->items)) all.push_back(card);
    if (offset + limit >= page->total) return all;
  }
}

// The cards of `pages` are those of `full`, by uuid (equal times may come in either order),
// and each owner's rows come together, the owners newest first.
void ExpectSameRows(const json& pages, const json& full) {
  ASSERT_EQ(pages.size(), full.size());
  std::map<std::string, json> by_uuid;
  for (const json& o : full) by_uuid[o["uuid"]] = o;
  // Owners whose run of rows has ended; meeting one again means its group was split.
  std::set<std::string> closed;
  std::string owner, newest_before, group_newest;
  for (const json& card : pages) {
    ASSERT_TRUE(by_uuid.contains(card["uuid"])) << card.dump();
    ExpectCardOf(card, by_uuid[card["uuid"]]);
    const std::string card_owner = card["ownerUid"].get<std::string>();
    if (card_owner != owner) {
      EXPECT_FALSE(closed.contains(card_owner)) << "an owner's rows come together";
      // On the first row there is no previous owner to close and no earlier group to compare with.
      if (!owner.empty()) closed.insert(owner);
      if (!group_newest.empty()) newest_before = group_newest;
      owner = card_owner;
      group_newest.clear();
    }
    // The running maximum makes the order of rows inside a group irrelevant. With owner 2 at
    // 1797400200 and owner 1 at 1797400000 and 1797400100, owner 2 leads, and owner 1's maximum
    // ends at 1797400100 either way. Comparing the timestamps as text follows time as long as they
    // share one format and zone.
    group_newest = std::max(group_newest, card["timestamp"].get<std::string>());
    if (!newest_before.empty()) {
      EXPECT_LE(group_newest, newest_before) << "owners newest first";
    }
  }
}

// The status snapshot and its pages against the full snapshot, read from the same store: the
// same header and counts, the same rows in card form a page at a time, and the rally view's
// figures over each list.
void ExpectSameAsFullSnapshot(const fs::path& db, FormationCards& cards) {
  Store s = testsupport::OpenOrDie(db);
  SnapshotRead full_read = TakeSnapshot(s, kCtx, 0);
  ASSERT_TRUE(full_read.status);
  base::JsonWriter w;
  WriteJson(w, full_read.snapshot);
  const json full = json::parse(w.Take());
  auto status = ReadStatusSnapshot(s, kCtx, cards);
  ASSERT_TRUE(status) << status.error().text();
  const json mine = json::parse(status->json);
  for (const char* key : {"identity", "observationCount", "uniquePlayers", "formations", "squadSources", "seasonStartedAt"})
    EXPECT_EQ(mine.value(key, json()), full.value(key, json())) << key;
  EXPECT_EQ(status->has_observations, full["observationCount"] > 0);
  EXPECT_FALSE(mine.contains("observations")) << "the lists come a page at a time";
  EXPECT_FALSE(mine.contains("seasonObservations"));
  auto header = ReadStatusHeader(s, kCtx);
  ASSERT_TRUE(header) << header.error().text();
  const json quick = json::parse(header->json);
  // The same keys as above but for squadSources, which the header is not checked for.
  for (const char* key : {"identity", "observationCount", "uniquePlayers", "formations", "seasonStartedAt"})
    EXPECT_EQ(quick.value(key, json()), full.value(key, json())) << key;
  EXPECT_EQ(quick["pending"], true);
  EXPECT_EQ(header->has_observations, status->has_observations);

  // An empty store gives null here, whereas seasonObservations may be absent altogether.
  const json current = full["observations"].is_null() ? json::array() : full["observations"];
  // With the season filter on: the season's best, else the rows since a readable marker.
  json season = full.value("seasonObservations", json::array());
  if (season.empty()) {
    // Trimmed because the marker may be stored with spaces around it. If it does not parse,
    // `start` is empty and the loop keeps every current row.
    auto start = base::ParseRfc3339(base::TrimSpace(full.value("seasonStartedAt", "")));
    for (const json& o : current)
      if (!start || (base::ParseRfc3339(o["timestamp"].get<std::string>()) &&
                     base::ParseRfc3339(o["timestamp"].get<std::string>())->UnixSeconds() >= start->UnixSeconds()))
        season.push_back(o);
  }
  // With two owners, limit 1 takes two pages, 2 fits exactly and 100 leaves room, so the join
  // between pages and the last-page bound are both exercised.
  for (int64_t limit : {1, 2, 100}) {
    int64_t owners = 0;
    ExpectSameRows(AllPages(s, cards, false, limit, &owners), current);
    // No known cards are passed here, so these rows are decoded afresh, while the current list
    // above reuses the cards ReadStatusSnapshot left.
    ExpectSameRows(AllPages(s, {}, true, limit, &owners), season);
  }
  EXPECT_EQ(mine["rally"]["all"]["squads"], current.size());
  EXPECT_EQ(mine["rally"]["season"]["squads"], season.size());
  int64_t trusted = 0;
  // A peak counts when it is both verified and above 0; a missing field counts as neither.
  for (const json& o : current) trusted += o.value("confirmedVerified", false) && o.value("confirmedPower", 0) > 0;
  EXPECT_EQ(mine["trustedPeaks"], trusted);
}

TEST(StatusSnapshot, AgreesWithTheFullSnapshotThroughSavesMarkerMovesAndDamage) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  FormationCards cards;
  ExpectSameAsFullSnapshot(db, cards);  // empty store: null list, no season

  SaveAll(db, {{.owner = "1", .slot = 1, .power = 5000000, .timestamp_unix = 1797400000},
               {.owner = "1", .slot = 2, .target = 7, .power = 6000000, .timestamp_unix = 1797400100},
               {.owner = "2", .slot = 1, .target = 3, .power = 7000000, .timestamp_unix = 1797400200}});
  ASSERT_TRUE(WithStore(db, [](Store& s) { return s.SetIdentity(kCtx, observe::Identity{.uid = "9", .name = "Me"}); }));
  ExpectSameAsFullSnapshot(db, cards);
  // Three squads with one sighting each: owner 1 in slots 1 and 2, owner 2 in slot 1.
  EXPECT_EQ(cards.size(), 3u);

  // A player row's HQ level stands in for an observation without one.
  RawDb raw(db);
  raw.Exec("UPDATE observations SET raw_json = json_remove(raw_json, '$.ownerHqLevel') WHERE owner_uid = '2'");
  raw.Exec("UPDATE players SET hq_level = 31 WHERE uid = '2'");
  // Cards are kept by observation id, which an edit of raw_json leaves unchanged, so the old card
  // would hide the removed level.
  cards.clear();
  ExpectSameAsFullSnapshot(db, cards);

  // A season marker, a stronger sighting inside it, the marker moved past everything, back again.
  raw.Exec("INSERT INTO capture_meta (key, value) VALUES ('season_started_at', '2026-12-16T05:47:00Z')");
  // The marker is 1797400020 in Unix seconds: the sighting at 1797400000 lies 20 seconds before
  // it, those at 1797400100 and 1797400200 after it.
  ExpectSameAsFullSnapshot(db, cards);
  // Owner 2's newer sighting is stronger than its last, 9000000 over 7000000, and owner 1's is
  // weaker, 1000000 under 6000000. Newest and strongest are thus one row for the first squad and
  // two for the second.
  SaveAll(db, {{.owner = "2", .slot = 1, .power = 9000000, .timestamp_unix = 1797400300},
               {.owner = "1", .slot = 2, .power = 1000000, .timestamp_unix = 1797400400}});
  ExpectSameAsFullSnapshot(db, cards);
  raw.Exec("UPDATE capture_meta SET value = '2027-01-01T00:00:00Z' WHERE key = 'season_started_at'");
  // The marker now lies after the latest sighting, 1797400400, so the date filter in the helper
  // lets no row through.
  ExpectSameAsFullSnapshot(db, cards);
  raw.Exec("UPDATE capture_meta SET value = ' 2026-12-16T05:47:00Z ' WHERE key = 'season_started_at'");
  ExpectSameAsFullSnapshot(db, cards);

  // A damaged stored line is left out of both lists, without an error.
  raw.Exec("UPDATE observations SET raw_json = '{not json' WHERE power = 5000000");
  // Without this the card rendered before the damage would be reused and the broken line never
  // decoded.
  cards.clear();
  ExpectSameAsFullSnapshot(db, cards);
}

TEST(StatusSnapshot, RallyFiguresCountSquadsBySourcePerSlot) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  SaveAll(db, {{.owner = "1", .slot = 1, .target = 7, .power = 5000000, .timestamp_unix = 1797400000},
               {.owner = "1", .slot = 2, .target = 3, .power = 6000000, .timestamp_unix = 1797400100},
               {.owner = "3", .slot = 1, .target = 1, .power = 7000000, .timestamp_unix = 1797400300}});
  Store s = testsupport::OpenOrDie(db);
  FormationCards cards;
  auto status = ReadStatusSnapshot(s, kCtx, cards);
  ASSERT_TRUE(status) << status.error().text();
  const json all = json::parse(status->json)["rally"]["all"];
  EXPECT_EQ(all["squads"], 3);
  // Owner 1 holds two of the three squads and counts once as a player.
  EXPECT_EQ(all["players"], 2);
  // Index 0 is slot 1, where owners 1 and 3 have a squad each; index 1 is slot 2, with owner 1's
  // squad alone.
  EXPECT_EQ(all["slots"][0], json::parse(R"({"march":1,"rally":1,"truck":0,"home":0,"gather":0,"scout":0})"));
  EXPECT_EQ(all["slots"][1], json::parse(R"({"march":0,"rally":0,"truck":0,"home":1,"gather":0,"scout":0})"));
  // Without a season marker the season filter shows every current formation.
  EXPECT_EQ(json::parse(status->json)["rally"]["season"], all);
}

TEST(FormationPage, RefusesAPagePastTheEndAndAnswersTheEmptyLastPage) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  SaveAll(db, {{.owner = "1", .slot = 1}, {.owner = "2", .slot = 1}});
  Store s = testsupport::OpenOrDie(db);
  // An offset equal to the total, 2, is the empty last page; 3 is beyond it and an error.
  auto end = ReadFormationPage(s, kCtx, {}, false, {2, 10});
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(end->total, 2);
  EXPECT_EQ(end->items, "[]");
  auto past = ReadFormationPage(s, kCtx, {}, false, {3, 10});
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(kOutOfRange)) << past.error().text();
  // A limit of 0 is refused even at a valid offset.
  EXPECT_FALSE(ReadFormationPage(s, kCtx, {}, false, {0, 0}));
}

TEST(StatusVersions, CountFormationAndBoardChangesOfAnyWriterAndNothingElse) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  // Each call opens the store again, so the numbers come from the database file and the opening's
  // schema step runs before every read.
  auto versions = [&db] {
    Store s = testsupport::OpenOrDie(db);
    auto v = ReadStatusVersions(s.db());
    EXPECT_TRUE(v) << v.error().text();
    // Counters start at 0 and grow, so -1 cannot be mistaken for a real reading.
    return v.value_or(StatusVersions{-1, -1});
  };
  const StatusVersions start = versions();
  // The schema step creates what is missing and ignores the existing counter row, so reopening
  // does not reset it.
  EXPECT_EQ(versions(), start) << "an open without writes changes nothing";

  SaveAll(db, {{.owner = "1"}});
  const StatusVersions saved = versions();
  // Growth is checked rather than an amount, because the triggers add 1 per changed row and a save
  // may touch several tables.
  EXPECT_GT(saved.formations, start.formations);
  EXPECT_EQ(saved.boards, start.boards);

  ASSERT_TRUE(WithStore(db, [](Store& s) {
    return SaveMemberList(s, kCtx, {"al1", {{"1", "One", 1, 2, 3, 4, 5, 6, 7, 8}}, base::Now()});
  }));
  const StatusVersions board = versions();
  EXPECT_GT(board.boards, saved.boards);
  EXPECT_EQ(board.formations, saved.formations);

  // Another writer than the store, on a table of the snapshot.
  RawDb(db).Exec("UPDATE players SET hq_level = 3");
  // The triggers are stored in the database itself, so a plain connection fires them too. They run
  // per updated row, which relies on the player row being there from the earlier steps.
  EXPECT_GT(versions().formations, board.formations);
}

}  // namespace
}  // namespace ostvald::storage

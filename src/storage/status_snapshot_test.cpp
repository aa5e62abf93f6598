#include "storage/status_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  ASSERT_TRUE(WithStore(db, [&](Store& s) -> base::Status {
    for (const Sighting& p : plans) {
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
  for (const char* key : kDrawn) EXPECT_EQ(card.value(key, json()), full.value(key, json())) << key;
  ASSERT_EQ(card["heroes"].size(), full["heroes"].size());
  for (size_t i = 0; i < card["heroes"].size(); ++i) {
    for (const char* key : {"heroId", "level", "tier", "position", "stars", "starProgress"})
      EXPECT_EQ(card["heroes"][i].value(key, json()), full["heroes"][i].value(key, json())) << key;
    EXPECT_FALSE(card["heroes"][i].contains("skills"));
  }
  for (const char* key : {"rawDecoded", "armyInfoRawBase64", "path", "command", "source", "destination"})
    EXPECT_FALSE(card.contains(key)) << key;
}

// The status snapshot against the full one, read from the same store: the same header, counts
// and lists, each formation in its card form.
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
  ASSERT_EQ(mine["observations"].is_null(), full["observations"].is_null());
  ASSERT_EQ(mine["observations"].size(), full["observations"].size());
  for (size_t i = 0; i < full["observations"].size(); ++i) ExpectCardOf(mine["observations"][i], full["observations"][i]);
  ASSERT_EQ(mine.contains("seasonObservations"), full.contains("seasonObservations"));
  if (!full.contains("seasonObservations")) return;
  // Equal times may come in either order; the season list is compared by its uuids.
  ASSERT_EQ(mine["seasonObservations"].size(), full["seasonObservations"].size());
  std::map<std::string, json> by_uuid;
  for (const json& o : full["seasonObservations"]) by_uuid[o["uuid"]] = o;
  for (const json& card : mine["seasonObservations"]) {
    ASSERT_TRUE(by_uuid.contains(card["uuid"])) << card.dump();
    ExpectCardOf(card, by_uuid[card["uuid"]]);
  }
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
  EXPECT_EQ(cards.size(), 3u);

  // A player row's HQ level stands in for an observation without one.
  RawDb raw(db);
  raw.Exec("UPDATE observations SET raw_json = json_remove(raw_json, '$.ownerHqLevel') WHERE owner_uid = '2'");
  raw.Exec("UPDATE players SET hq_level = 31 WHERE uid = '2'");
  cards.clear();
  ExpectSameAsFullSnapshot(db, cards);

  // A season marker, a stronger sighting inside it, the marker moved past everything, back again.
  raw.Exec("INSERT INTO capture_meta (key, value) VALUES ('season_started_at', '2026-12-16T05:47:00Z')");
  ExpectSameAsFullSnapshot(db, cards);
  SaveAll(db, {{.owner = "2", .slot = 1, .power = 9000000, .timestamp_unix = 1797400300},
               {.owner = "1", .slot = 2, .power = 1000000, .timestamp_unix = 1797400400}});
  ExpectSameAsFullSnapshot(db, cards);
  raw.Exec("UPDATE capture_meta SET value = '2027-01-01T00:00:00Z' WHERE key = 'season_started_at'");
  ExpectSameAsFullSnapshot(db, cards);
  raw.Exec("UPDATE capture_meta SET value = ' 2026-12-16T05:47:00Z ' WHERE key = 'season_started_at'");
  ExpectSameAsFullSnapshot(db, cards);

  // A damaged stored line is left out of both lists, without an error.
  raw.Exec("UPDATE observations SET raw_json = '{not json' WHERE power = 5000000");
  cards.clear();
  ExpectSameAsFullSnapshot(db, cards);
}

TEST(StatusVersions, CountFormationAndBoardChangesOfAnyWriterAndNothingElse) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  auto versions = [&db] {
    Store s = testsupport::OpenOrDie(db);
    auto v = ReadStatusVersions(s.db());
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or(StatusVersions{-1, -1});
  };
  const StatusVersions start = versions();
  EXPECT_EQ(versions(), start) << "an open without writes changes nothing";

  SaveAll(db, {{.owner = "1"}});
  const StatusVersions saved = versions();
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
  EXPECT_GT(versions().formations, board.formations);
}

}  // namespace
}  // namespace ostvald::storage

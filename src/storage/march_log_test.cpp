/*
 * Tests the search from its parts up: the field matcher and the limits are called directly, then
 * ListMarchLogs runs on a temporary database filled through the JSONL import, and last the JSON
 * text is compared. The database case depends on fixed timestamps, which decide the rows that fall
 * within the scan cap and their order. Its later searches reuse the same stored rows, so they must
 * not change them.
 */
#include "storage/march_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe/formation.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using observe::Observation;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::SightingLine;
using testsupport::TempDir;
using testsupport::OpenOrDie;
using testsupport::kCtx;
using ::testing::HasSubstr;

// The cast matters: tolower is undefined for negative values, which the bytes of "å" can be where
// char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fields hold different values, so a matcher looking in the wrong one is noticed: "uid" must
// not be found in the name, nor the status 12 under "march".
TEST(MarchLog, FieldMatching) {
  Observation o;
  o.command = "push.World.march.new";
  o.march_target = 37;
  o.status = 12;
  o.power = 5123456;
  o.squad_slot = 2;
  o.source = "src-F9";
  o.destination = "dst-F10";
  o.uuid = "Uuid-77";
  o.formation_source = "rally";
  o.march_kind = "Rally_Join";
  const std::string name = "Åsa Stormborn";
  const std::string uid = "UID-4711";
  const std::string label = observe::MarchTargetLabel(37);
  // With an empty label, the case built from its first three letters would have an empty needle
  // and pass without testing anything.
  ASSERT_FALSE(label.empty());

  struct Case {
    const char* field;
    std::string query;
    bool want;
  };
  const Case cases[] = {
      {"name", "", true},  // an empty needle matches everything
      {"uid", "uid-47", true},
      {"id", "4711", true},
      {"uid", "4712", false},
      {"name", "STORM", true},
      {"name", "uid", false},
      {"power", "2345", true},
      {"power", "9", false},
      {"status", "12", true},
      {"status", "13", false},
      {"command", "WORLD.MARCH", true},
      {"command", "alliance", false},
      {"squad", "SQ2", true},
      {"squadslot", "sq2", true},
      {"squad", "2", true},
      {"squad", "SQ3", false},
      {"squad", "sq", false},
      {"march", "37", true},
      {"target", "3", true},
      {"marchid", Lower(label).substr(0, 3), true},
      {"marchtarget", "rally_j", true},
      {"march", "12", false},
      {"", "src-f9", true},
      {"anything", "DST-F10", true},
      {"", "uuid-77", true},
      {"", "rally", true},
      {"", "5123456", true},
      {"", "åsa", true},
      {"", "absent", false},
  };
  for (const Case& c : cases) {
    std::string needle = c.query;
    EXPECT_EQ(MarchLogMatches(o, name, uid, c.field, needle, Lower(needle)), c.want)
        << "field " << c.field << " query " << c.query;
  }
}

// The limit is settled before the cap is computed, so a request of 5000 scans 250 * 8 = 2000 rows
// and not the 4000 of the largest limit.
TEST(MarchLog, LimitAndScanCap) {
  struct Case {
    int64_t requested, limit, cap;
  };
  for (const Case& c : {Case{0, 250, 2000}, Case{-5, 250, 2000}, Case{5000, 250, 2000}, Case{10, 10, 500},
                        Case{1, 1, 500}, Case{100, 100, 800}, Case{1000, 1000, 4000}}) {
    EXPECT_EQ(MarchLogLimit(c.requested), c.limit) << c.requested;
    EXPECT_EQ(MarchLogScanCap(MarchLogLimit(c.requested)), c.cap) << c.requested;
  }
}

TEST(MarchLog, ReadsTheNewestRowsOfTheKindAndDateUpToTheScanCap) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  Store s = OpenOrDie(db);
  std::string lines;
  // 520 marches on 2026-12-16, the newest first in the log.
  for (int i = 0; i < 520; ++i)
    lines += SightingLine({.owner = std::to_string(1000 + i % 40), .slot = 1 + i % 4, .power = 1000000 + i,
                           .timestamp_unix = 1797400000 + i});
  // Two rally joins the day after, one of them of an alliance march command.
  lines += SightingLine({.owner = "2000", .power = 42, .command = "push.alliance.march.join",
                         .timestamp_unix = 1797500000});
  // One second later than the rally join, which makes it the first row of an unfiltered search.
  lines += SightingLine({.owner = "2001", .power = 43, .command = "get.user.info", .timestamp_unix = 1797500001});
  ASSERT_TRUE(s.ImportJsonlBytes(kCtx, lines, "mem", "", "").status);
  // The player's stored name fills in when the line has none.
  RawDb(db).Exec("UPDATE players SET name = 'Stored Name' WHERE uid = '2000'");
  // A name in the stored line would win over the one in players, so it has to be removed for the
  // stored name to show.
  RawDb(db).Exec(
      "UPDATE observations SET raw_json = json_remove(raw_json, '$.ownerName') WHERE owner_uid = '2000'");

  auto all = ListMarchLogs(s, kCtx, MarchLogsFilter{.limit = 10});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->limit, 10);
  // 522 rows are stored, but a limit of 10 gives a cap of 500: the two later rows and the newest
  // 498 marches.
  EXPECT_EQ(all->scanned, 500);
  EXPECT_EQ(all->total_match, 500);
  ASSERT_EQ(all->rows.size(), 10u);
  EXPECT_EQ(all->rows[0].command, "get.user.info");  // an unknown event type filters nothing
  EXPECT_EQ(all->rows[1].name, "Stored Name");
  EXPECT_EQ(all->rows[1].uid, "2000");
  EXPECT_EQ(all->rows[1].timestamp, "2026-12-17T09:33:20Z");

  // The spaces and capitals check that the event type is trimmed and lowered. The kind is filtered
  // in SQL, so scanned counts just the one row.
  auto info = ListMarchLogs(s, kCtx, MarchLogsFilter{.event_type = " INFO "});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->scanned, 1);
  // The date drops the 520 marches of the day before, and the type drops the info row of the same
  // day.
  auto marches = ListMarchLogs(s, kCtx, MarchLogsFilter{.event_type = "march", .date = "2026-12-17"});
  ASSERT_TRUE(marches);
  EXPECT_EQ(marches->scanned, 1);
  EXPECT_EQ(marches->rows[0].power, 42);

  // Matching happens on the scanned rows only; rows beyond the limit still count.
  auto name = ListMarchLogs(s, kCtx, MarchLogsFilter{.field = "name", .query = "player 1003", .limit = 3});
  ASSERT_TRUE(name);
  // The scan reaches the marches from i = 22 to 519. The march with i = 3 has the same owner but
  // is too old to be read, which leaves 12 of 13.
  EXPECT_EQ(name->scanned, 500);
  EXPECT_EQ(name->rows.size(), 3u);
  EXPECT_EQ(name->total_match, 12);  // i = 43, 83, ... 483 among the newest 498 marches

  // The user's text never reaches SQL: quotes and wildcards are just text to find.
  for (const char* hostile : {"' OR 1=1 --", "%", "_", "\"); DROP TABLE observations; --"}) {
    // As a date, none of these texts can be read by SQLite, so the day condition holds for no row
    // and the search succeeds with nothing found.
    auto r = ListMarchLogs(s, kCtx, MarchLogsFilter{.field = "command", .query = hostile, .date = hostile});
    ASSERT_TRUE(r) << hostile;
    EXPECT_EQ(r->total_match, 0) << hostile;
  }
  // All 520 marches and both later rows are still there after the searches.
  EXPECT_EQ(RawDb(db).Int("SELECT COUNT(*) FROM observations"), 522);
}

TEST(MarchLog, RowJsonOmitsEmptyOptionalKeys) {
  MarchLogsResult r;
  r.limit = 250;
  MarchLogRow row;
  row.timestamp = "2026-12-16T07:06:40Z";
  row.name = "A";
  row.uid = "1";
  row.trust_tier = 4;
  r.rows.push_back(row);
  base::JsonWriter w;
  WriteJson(w, r);
  // The whole text is compared, so the order of the keys counts too. Zero numbers and empty
  // required texts stay, while the four optional keys are gone.
  EXPECT_EQ(w.Take(),
            R"({"rows":[{"timestamp":"2026-12-16T07:06:40Z","name":"A","uid":"1","marchTarget":0,)"
            R"("marchTargetLabel":"","status":0,"power":0,"squadSlot":0,"command":"","f9":"","f10":"",)"
            R"("trustTier":4}],"totalMatch":0,"scanned":0,"limit":250})");
  base::JsonWriter empty;
  // A result without rows still writes an empty array, not null or a missing key.
  WriteJson(empty, MarchLogsResult{});
  EXPECT_THAT(empty.Take(), HasSubstr(R"("rows":[])"));
}

}  // namespace
}  // namespace ostvald::storage

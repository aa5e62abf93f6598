/*
 * Checks that an alliance whose id arrives in two letter cases ends up as one lower-case row with
 * its name and tag intact. The first test gets there through ordinary saves; the second plants
 * split rows with raw SQL and lets the next open merge them. Both read the tables directly, so the
 * results show the stored text itself.
 */
#include <gtest/gtest.h>

#include "storage/store.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::kCtx;

TEST(Alliances, NamesSurviveRecordsWithoutThemAndCaseVariantsAreOneAlliance) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  Store store = *Store::Open(db);
  auto sighting = [](const std::string& alliance, const std::string& name, int64_t power, const std::string& owner) {
    observe::Observation o = MakeSighting({.owner = owner, .power = power, .alliance_id = alliance});
    o.alliance_name = name;
    // The tag follows the name, so an empty name gives a record that lacks both.
    o.alliance_abbr = name.empty() ? "" : "NO";
    return o;
  };
  ASSERT_TRUE(store.Save(kCtx, sighting("9F3Cab12cd34ef56", "Night Owls", 1000, "p1"), "", ""));
  // A rally removal: no name, no tag, the id in the other case.
  ASSERT_TRUE(store.Save(kCtx, sighting("9f3cab12cd34ef56", "", 2000, "p2"), "", ""));
  (void)store.Close();

  RawDb raw(db);
  // The later save had neither name nor tag, and the values from the first remain.
  EXPECT_EQ(raw.Rows("SELECT id, name, abbr FROM alliances"),
            std::vector<std::string>{"9f3cab12cd34ef56|Night Owls|NO"});
  // The two saves have different owners, so a single distinct id means both players were folded.
  EXPECT_EQ(raw.Rows("SELECT DISTINCT alliance_id FROM players"), std::vector<std::string>{"9f3cab12cd34ef56"});
  EXPECT_EQ(raw.Rows("SELECT DISTINCT alliance_id FROM observations"), std::vector<std::string>{"9f3cab12cd34ef56"});
  // The stored lines keep the id as it came.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations WHERE raw_json GLOB '*9F3Cab12cd34ef56*'"), 1);
}

TEST(Alliances, OpeningRepairsAStoreWrittenBefore) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  // Creates the tables and leaves the fold marker set. The script below has to delete that marker,
  // or the next open would skip the repair.
  ASSERT_TRUE(Store::Open(db)->Close());
  {
    // What an earlier version left: the alliance split in two, the name on the upper-case row.
    RawDb raw(db);
    raw.Exec(
        // Written by another version: the schema cookie moves, as it does between versions.
        "CREATE TABLE older_version (x); DROP TABLE older_version;"
        "DELETE FROM capture_meta WHERE key = 'alliance_ids_folded_v1';"
        "INSERT INTO alliances VALUES ('9f3c', '', '', '', '2026-12-01 10:00:00');"
        "INSERT INTO alliances VALUES ('9F3C', 'Night Owls', 'NO', 'i7', '2026-12-01 09:00:00');"
        "INSERT INTO alliances VALUES ('AB', 'Old', '', '', '2026-12-01 09:00:00');"
        "INSERT INTO alliances VALUES ('ab', 'New', 'NW', '', '2026-12-01 11:00:00');"
        "INSERT INTO players (uid, name, alliance_id, updated_at) VALUES ('p1', 'a', '9f3c', 'x'), ('p2', 'b', '9F3C', 'x');"
        "INSERT INTO observations (id, observed_at, command, owner_uid, alliance_id, raw_json)"
        " VALUES ('o1', 't', 'c', 'p2', '9F3C', '{}');");
  }
  ASSERT_TRUE(Store::Open(db)->Close());
  RawDb raw(db);
  // For 9f3c the lower-case row is newer, 10:00 against 09:00, but empty, so the older name, tag
  // and icon fill it. For ab both rows have a name and the newer one, from 11:00, wins over Old.
  EXPECT_EQ(raw.Rows("SELECT id, name, abbr, icon FROM alliances ORDER BY id"),
            (std::vector<std::string>{"9f3c|Night Owls|NO|i7", "ab|New|NW|"}));
  EXPECT_EQ(raw.Rows("SELECT uid, alliance_id FROM players ORDER BY uid"),
            (std::vector<std::string>{"p1|9f3c", "p2|9f3c"}));
  EXPECT_EQ(raw.Text("SELECT alliance_id FROM observations"), "9f3c");
  EXPECT_EQ(raw.Text("PRAGMA foreign_key_check"), "");
}

}  // namespace
}  // namespace ostvald::storage

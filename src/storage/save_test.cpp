/*
 * Checks how observations are identified, saved, imported from JSONL and purged when a store is
 * opened. The storage tests build observations with MakeSighting, pass them to a Store in their
 * own temporary directory, and read the outcome back through a separate RawDb connection and from
 * the files on disk. The observation id links these tests: it decides what counts as a duplicate,
 * names the raw file and finds the rows again. The failure cases check both what is reported and
 * what stays stored.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "storage/store.h"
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

// Keeps just the permission bits, so results compare directly with octal values such as 0600. A
// path that cannot be read gives -1, which matches no mode, so a missing file fails the
// comparison.
int FileMode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Pins the exact text that is hashed as well as the digest. A change in field order, key spelling
// or escaping would give stored observations new ids, and a later re-sighting would then be saved
// as a new row.
TEST(ObservationId, KnownObservationGivesTheHandComputedDigest) {
  Observation o;
  o.timestamp = base::Time::FromUnix(1797400000);
  o.command = "push.world.march.new";
  o.owner_uid = "1001";
  o.owner_name = "ignored";
  o.uuid = "m<1>&";
  o.team_uuid = "0";
  o.power = 5000000;
  o.cur_hp = 900;
  o.max_hp = 1000;
  o.squad_slot = 2;
  // The first hero has a rank level and skills and the second has none, yet both appear in the
  // text with the same four keys.
  o.heroes = {{.hero_id = 11, .level = 100, .tier = 5, .position = 1, .rank_level = 7, .skills = {{1, 2}}},
              {.hero_id = 12, .level = 90, .tier = 4, .position = 2}};
  EXPECT_EQ(ObservationIdText(o),
            R"({"Command":"push.world.march.new","OwnerUID":"1001","UUID":"m\u003c1\u003e\u0026","TeamUUID":"0",)"
            R"("Power":5000000,"CurHP":900,"MaxHP":1000,"Slot":2,"Heroes":[{"heroId":11,"level":100,"tier":5,)"
            R"("position":1},{"heroId":12,"level":90,"tier":4,"position":2}]})");
  // printf '%s' '<the text above>' | sha256sum | cut -c1-32
  EXPECT_EQ(ObservationId(o), "2228ece6da6b85c1908a1f51369a0fa6");

  // With nothing but a command set, the id must still be well defined, with default values and no
  // heroes.
  Observation empty;
  empty.command = "push.alliance.march.create";
  EXPECT_EQ(ObservationId(empty), "e60cdc783f4c74b26cc6320fa5b1e3bb");
}

TEST(ObservationId, OnlyTheIdentifyingFieldsCount) {
  const Observation base_obs = MakeSighting({});
  const std::string id = ObservationId(base_obs);
  // These changes touch the time, the owner's name, the march target and a hero's skills, none of
  // which is part of the hashed text.
  Observation later = base_obs;
  later.timestamp = base::Time::FromUnix(1797500000);
  later.owner_name = "Renamed";
  later.march_target = 37;
  later.heroes[0].skills.clear();
  EXPECT_EQ(ObservationId(later), id);

  Observation stronger = base_obs;
  // The smallest possible change of power already makes a different observation.
  stronger.power += 1;
  EXPECT_NE(ObservationId(stronger), id);
  Observation reversed = base_obs;
  // Heroes are hashed in list order, so the same heroes in reverse give another id.
  std::reverse(reversed.heroes.begin(), reversed.heroes.end());
  EXPECT_NE(ObservationId(reversed), id);
}

TEST(Save, WritesTheRowsOfOneObservation) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  Observation o = MakeSighting({.owner = "1001", .slot = 3, .target = 1, .power = 5000000});
  o.owner_icon = "77";
  o.owner_icon_ver = 2;
  o.drone_type = 4;
  o.dominator_present = true;
  o.dominator_raw_base64 = "AQI=";
  // The empty last argument is the raw directory, so this save writes rows but no raw file.
  auto inserted = s.Save(kCtx, o, "", "");
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_TRUE(*inserted);
  const std::string id = ObservationId(o);

  RawDb raw(tmp / "observer.db");
  EXPECT_EQ(raw.Text("SELECT id || '|' || name || '|' || abbr FROM alliances"), "al1|North Wind|NWD");
  EXPECT_EQ(raw.Text("SELECT uid, name, server, alliance_id, hq_level, avatar_icon, avatar_icon_ver FROM players"),
            "1001|Player 1001|1234|al1|25|77|2");
  // The gap between the march id and 1234 is the empty rally_uuid. The march id is built from
  // owner, slot, target and power, so sightings that differ in one of these get different
  // observation ids.
  EXPECT_EQ(raw.Text("SELECT id, observed_at, command, relationship, owner_uid, alliance_id, march_uuid, rally_uuid,"
                     " player_server, power, cur_hp, max_hp FROM observations"),
            id + "|2026-12-16T05:46:40Z|push.world.march.new|same_alliance|1001|al1|m-1001-3-1-5000000||1234|"
                 "5000000|900|1000");
  // The stored JSON is the classified record.
  EXPECT_EQ(raw.Text("SELECT json_extract(raw_json, '$.formationSource') FROM observations"), "march");
  EXPECT_EQ(raw.Text("SELECT classification, squad_slot, drone_type, dominator_present, dominator_raw_base64,"
                     " power FROM formations"),
            "NORMAL_SQ3|3|4|1|AQI=|5000000");
  EXPECT_THAT(raw.Rows("SELECT position, hero_id, tier, rarity, rank_level, stars, star_progress, skills_json"
                       " FROM formation_heroes ORDER BY position"),
              ElementsAre("1|11|5|5|12|2|1|[{\"skillId\":111,\"level\":5},{\"skillId\":112,\"level\":3}]",
                          "2|12|5|5|12|2|1|[{\"skillId\":121,\"level\":5},{\"skillId\":122,\"level\":3}]",
                          "3|13|5|5|12|2|1|[{\"skillId\":131,\"level\":5},{\"skillId\":132,\"level\":3}]"));

  // A re-sighting: same id, not new; the first sighting's time stays, the icon is refreshed.
  Observation again = o;
  // The time, the icon and the headquarters level lie outside the hashed text, so this copy keeps
  // the id of the first save.
  again.timestamp = base::Time::FromUnix(1797400600);
  again.owner_icon = "78";
  again.owner_hq_level = 0;
  // False here means saved before, not failed: value() needs a successful result.
  EXPECT_FALSE(s.Save(kCtx, again, "", "").value());
  EXPECT_EQ(raw.Text("SELECT observed_at || '|' || owner_icon FROM observations"), "2026-12-16T05:46:40Z|78");
  EXPECT_EQ(raw.Int("SELECT hq_level FROM players"), 25);  // level 0 leaves the stored level
}

TEST(Save, ClassificationNullIdsAndWhatIsNotStored) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  struct Case {
    int64_t slot;
    std::string team;
    std::string want;
  };
  // A slot from 1 to 4 decides first, so slot 3 with a team is still NORMAL_SQ3. Without a slot, a
  // team id makes it a rally, but "0" and an empty string both count as no team. Slot 5 is out of
  // range and has no team to fall back on.
  for (const Case& c : {Case{0, "0", "UNKNOWN"}, Case{0, "", "UNKNOWN"}, Case{0, "team-9", "RALLY_FORMATION"},
                        Case{3, "team-9", "NORMAL_SQ3"}, Case{5, "", "UNKNOWN"}}) {
    Observation o = MakeSighting({.slot = c.slot, .team_uuid = c.team});
    // Slot and team are both hashed, so the five cases have different ids and each one is new in
    // the shared store.
    ASSERT_TRUE(s.Save(kCtx, o, "", "").value());
    RawDb raw(tmp / "observer.db");
    EXPECT_EQ(raw.Text("SELECT classification FROM formations WHERE observation_id = '" + ObservationId(o) + "'"),
              c.want)
        << c.slot << " " << c.team;
  }

  Observation unconfirmed = MakeSighting({.owner = "2"});
  unconfirmed.alliance_confirmed = false;
  // An unconfirmed alliance or an empty alliance id is skipped with a successful false, not with
  // an error.
  EXPECT_FALSE(s.Save(kCtx, unconfirmed, "", "").value());
  EXPECT_FALSE(s.Save(kCtx, MakeSighting({.owner = "3", .alliance_id = ""}), "", "").value());

  // No owner, no heroes: only the alliance and the observation, with NULL owner.
  Observation bare = MakeSighting({.owner = "", .hero_ids = {}});
  ASSERT_TRUE(s.Save(kCtx, bare, "", "").value());
  RawDb raw(tmp / "observer.db");
  const std::string where = " WHERE observation_id = '" + ObservationId(bare) + "'";
  EXPECT_EQ(raw.Int("SELECT owner_uid IS NULL FROM observations WHERE id = '" + ObservationId(bare) + "'"), 1);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations" + where), 0);
  // The skipped owners must leave no player row, and the missing owner must not become a player
  // with an empty uid.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM players WHERE uid IN ('2', '3', '')"), 0);
}

TEST(Save, RawFileBesideTheRows) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  const Observation o = MakeSighting({});
  ASSERT_TRUE(s.Save(kCtx, o, "", tmp / "raw").value());
  // The path is the raw directory, then the observation's UTC day, then its id.
  const fs::path file = tmp / "raw" / "2026-12-16" / (ObservationId(o) + ".json");
  auto content = base::ReadFile(file);
  ASSERT_TRUE(content);
  RawDb raw(tmp / "observer.db");
  // The file holds the same JSON as the raw_json column, plus a closing newline.
  EXPECT_EQ(*content, raw.Text("SELECT raw_json FROM observations") + "\n");
  EXPECT_EQ(raw.Text("SELECT local_path FROM raw_observation_refs"), file.string());
  EXPECT_EQ(FileMode(file), 0600);
  EXPECT_EQ(FileMode(tmp / "raw" / "2026-12-16"), 0700);

  // A raw directory that cannot be made aborts the whole observation.
  { std::ofstream(tmp / "blocker") << "x"; }
  // The blocker is a regular file, so no day directory can be created beneath it.
  auto failed = s.Save(kCtx, MakeSighting({.owner = "9"}), "", tmp / "blocker");
  EXPECT_FALSE(failed);
  // The one remaining row is from the first save; the player and the observation of the failed
  // save must both be gone.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations"), 1);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM players WHERE uid = '9'"), 0);
}

// Adds no separators of its own, because each SightingLine already ends in a newline.
std::string Lines(std::initializer_list<Sighting> specs) {
  std::string out;
  for (const Sighting& s : specs) out += SightingLine(s);
  return out;
}

TEST(Import, CountsNewObservationsAndExportsEachOnce) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  // The third line repeats the first, so four lines hold three different observations.
  const std::string data = Lines({{.owner = "1"}, {.owner = "2"}, {.owner = "1"}, {.owner = "3", .slot = 2}});
  // The leading lines hold nothing but whitespace, one of them ending in CRLF, and must be skipped
  // rather than fail to decode.
  const fs::path source = tmp / "session.jsonl";
  { std::ofstream(source) << "\r\n  \n" << data; }
  const fs::path exported = tmp / "out/observations.jsonl";

  ImportResult first = s.ImportJsonl(kCtx, source, "", exported);
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_EQ(first.added, 3);
  // A second run over the same file finds three known ids, so it adds nothing and the export stays
  // at three lines.
  ImportResult second = s.ImportJsonl(kCtx, source, "", exported);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.added, 0);

  auto out = base::ReadFile(exported);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 3);
  EXPECT_THAT(*out, HasSubstr("\"formationSource\":\"march\""));  // the normalised line
  EXPECT_EQ(FileMode(exported), 0600);
  EXPECT_EQ(FileMode(tmp / "out"), 0700);

  // Importing the export file into itself, or without a source path, exports nothing.
  TempDir tmp2;
  // A fresh store makes all three lines new again, so an unchanged export file cannot be put down
  // to duplicates.
  Store s2 = OpenOrDie(tmp2 / "observer.db");
  // The extra "./" spells the same file differently, so comparing the two paths as plain text
  // would miss that they match.
  ImportResult self = s2.ImportJsonl(kCtx, exported, "", tmp.path() / "out/./observations.jsonl");
  EXPECT_EQ(self.added, 3);
  EXPECT_EQ(base::ReadFile(exported).value(), *out);
  // This observation is new and is counted, but the empty source path keeps it out of the export.
  ImportResult bytes = s2.ImportJsonlBytes(kCtx, Lines({{.owner = "4"}}), "", "", exported);
  EXPECT_EQ(bytes.added, 1);
  EXPECT_EQ(base::ReadFile(exported).value(), *out);
  EXPECT_EQ(s2.ImportJsonlBytes(kCtx, " \n\t\n", "x", "", "").added, 0);
}

TEST(Import, BadLineStopsTheImportAndKeepsWhatCameBefore) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  // The broken line stands third, so owner 3 after it is never reached.
  const std::string data = Lines({{.owner = "1"}, {.owner = "2"}}) + "{\"command\": oops\n" + Lines({{.owner = "3"}});
  ImportResult r = s.ImportJsonlBytes(kCtx, data, "mem", "", "");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr("decode observation JSONL: "));
  // The count is valid even when the status is an error: it tells how many observations were
  // stored before the stop.
  EXPECT_EQ(r.added, 2);
  RawDb raw(tmp / "observer.db");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations"), 2);
}

// A failing observation in the middle of a batch leaves nothing of itself behind, while the
// observations before it stay stored, counted and exported.
TEST(Import, FailedObservationKeepsTheBatchBeforeIt) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  // The third observation falls on a day whose raw directory cannot be made.
  fs::create_directories(tmp / "raw");
  { std::ofstream(tmp / "raw" / "2026-12-18") << "x"; }
  const std::string data =
      Lines({{.owner = "1"}, {.owner = "2"}, {.owner = "3", .timestamp_unix = 1797400000 + 2 * 86400}, {.owner = "4"}});
  const fs::path exported = tmp / "observations" / "observations.jsonl";
  ImportResult r = s.ImportJsonlBytes(kCtx, data, "mem", tmp / "raw", exported);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.added, 2);
  RawDb raw(tmp / "observer.db");
  // Owner 3 is undone and owner 4 is never tried, since the import stops at the first failure.
  EXPECT_EQ(raw.Rows("SELECT owner_uid FROM observations ORDER BY 1"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM players WHERE uid = '3'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations"), 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM raw_observation_refs"), 2);
  auto out = base::ReadFile(exported);
  ASSERT_TRUE(out);
  // The two stored observations must reach the export file although the import as a whole failed.
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 2);
}

TEST(Import, LineOverTheCapStopsTheImport) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  Sighting big{.owner = "2"};
  Observation huge = MakeSighting(big);
  // Nine MiB in one field makes a line that is valid JSON but too long, so the length alone causes
  // the failure.
  huge.path = std::string(9 * 1024 * 1024, 'p');
  const std::string data = SightingLine({.owner = "1"}) + observe::ObservationJson(huge) + "\n" + SightingLine({.owner = "3"});
  ImportResult r = s.ImportJsonlBytes(kCtx, data, "mem", "", "");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr("line too long"));
  // The line before the long one stays counted, and the one after it is not read.
  EXPECT_EQ(r.added, 1);
}

TEST(Import, CancelledContextStopsBetweenLines) {
  TempDir tmp;
  Store s = OpenOrDie(tmp / "observer.db");
  base::Context ctx = base::Context::WithCancel(kCtx);
  // Cancelled before the import starts, so even the first line must not be stored.
  ctx.Cancel();
  ImportResult r = s.ImportJsonlBytes(ctx, Lines({{.owner = "1"}}), "mem", "", "");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::kCancelled));
  EXPECT_EQ(r.added, 0);
}

// Opening a store does the purge, so the test prepares rows and files first and then simply opens
// and closes the store. A row must go when it is a world march and has no alliance id; either one
// alone is not enough.
TEST(Purge, UnscopedWorldMarchesLeaveTheRowsTheRawFilesAndBothJsonlFiles) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  Observation kept = MakeSighting({.owner = "1"});
  Observation alliance_march = MakeSighting({.owner = "2", .command = "push.alliance.march.create"});
  Observation unscoped = MakeSighting({.owner = "3"});
  {
    // The inner scope ends this store before the rows are altered through the raw connection.
    Store s = OpenOrDie(db);
    for (const Observation* o : {&kept, &alliance_march, &unscoped}) ASSERT_TRUE(s.Save(kCtx, *o, "", tmp / "raw").value());
  }
  // As an older version stored it: a world march whose alliance id is empty.
  RawDb raw(db);
  // Both rows lose their alliance id, but owner 2's came from an alliance march command, so only
  // owner 3's row qualifies for the purge.
  raw.Exec("UPDATE observations SET alliance_id = '' WHERE owner_uid IN ('2', '3')");
  // Read the path now, because the purge removes the observation it is looked up by.
  const fs::path unscoped_raw = raw.Text("SELECT local_path FROM raw_observation_refs WHERE observation_id = '" +
                                         ObservationId(unscoped) + "'");
  ASSERT_TRUE(fs::exists(unscoped_raw));

  // Makes the JSONL line match the altered row. The alliance id is not part of the hashed text, so
  // ObservationId(unscoped) still finds the old rows below.
  unscoped.alliance_id.clear();
  const std::string keep_lines = observe::ObservationJson(kept) + "\n" + observe::ObservationJson(alliance_march) + "\n";
  // When a file is rewritten, the undecodable line and the blank line are dropped along with the
  // unscoped march, which is why the result must equal keep_lines exactly.
  const std::string content = keep_lines + observe::ObservationJson(unscoped) + "\nnot json\n\n";
  fs::create_directories(tmp / "observations");
  fs::create_directories(tmp / "sessions");
  { std::ofstream(tmp / "observations/observations.jsonl") << content; }
  { std::ofstream(tmp / "sessions/latest.jsonl") << content; }

  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations"), 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations WHERE owner_uid = '3'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations WHERE observation_id = '" + ObservationId(unscoped) + "'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM current_formations WHERE owner_uid = '3'"), 0);
  EXPECT_FALSE(fs::exists(unscoped_raw));
  EXPECT_EQ(base::ReadFile(tmp / "observations/observations.jsonl").value(), keep_lines);
  EXPECT_EQ(base::ReadFile(tmp / "sessions/latest.jsonl").value(), keep_lines);
  // The rewritten file must be readable and writable by its owner alone, whatever mode the stream
  // above created it with.
  EXPECT_EQ(FileMode(tmp / "sessions/latest.jsonl"), 0600);

  // With nothing to purge the files are left as they are.
  { std::ofstream(tmp / "sessions/latest.jsonl") << content; }
  // The file again holds an unscoped march, but no such row is left in the database. The rows
  // decide whether the files are rewritten, so the content must survive byte for byte.
  ASSERT_TRUE(OpenOrDie(db).Close());
  EXPECT_EQ(base::ReadFile(tmp / "sessions/latest.jsonl").value(), content);
}

}  // namespace
}  // namespace ostvald::storage

/*
 * Exercises the bookkeeping boards against real database files in a temporary directory: saving,
 * loading, merging, pruning, damaged documents and the widening of an old day check. Where the
 * current time matters, a fake clock is installed before the first save, because stamping, week
 * keys and pruning depend on it. Most checks go through the public save and load functions; a raw
 * connection to the same file is used to set up states those functions would not produce, or to
 * look at the stored text. The dates centre on the game week that begins on Monday 2026-12-14.
 */
#include "storage/bookkeeping.h"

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
using ::testing::HasSubstr;

// Takes the time before the rows, so that the long row list comes last in the calls below; the
// struct itself has them the other way round.
VsDaySnapshot Day(int day, base::Time at, std::vector<VsRow> rows) { return VsDaySnapshot{day, std::move(rows), at}; }

// Saves every board, reopens the file and reads each one back unchanged. Boards that carry
// nothing leave the stored ones alone.
TEST(Bookkeeping, EveryBoardRoundTripsThroughTheFileAndEmptyBoardsNeverOverwrite) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  // Fixed within a year of every date used below, so that pruning removes none of the weeks or
  // events.
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);

  // The quarter second shows that the stored time keeps fractions. The lower score is listed first
  // on purpose, since loading sorts by score and has to turn the two rows round.
  const VsDayMap days = {{2, Day(2, At("2026-12-15T09:00:00.25Z"),
                                 {{"u1", "Ann", "NWD", "North Wind", "al1", 900}, {"u2", "Bo", "", "", "", 1200}})}};
  // Bo has more power than Ann but stands second, so the loaded order differs here too. His
  // remaining fields are left at their defaults.
  const MemberListSnapshot members{"al1",
                                   {{"u1", "Ann", 10, 70, 5000000, 3, 25, 4, 2, 7}, {"u2", "Bo", 0, 5, 9000000}},
                                   At("2026-12-16T08:00:00Z")};
  // Weekday 3 of the week 2026-12-14 is the 16th, the day of the fake clock.
  const DonationWeekMap donations = {
      {"2026-12-14", DonationWeekSnapshot{"2026-12-14", {{3, DonationDaySnapshot{3, {{"u1", "Ann", 10, 70}},
                                                                                  At("2026-12-16T08:00:00Z")}}}}}};
  LeagueSnapshot league;
  league.opponent = LeagueOpponent{"ENY", "Enemy", 77, 123, 40, At("2026-12-16T07:00:00Z")};
  league.updated_at = At("2026-12-16T07:00:00Z");
  const TrainsSnapshot trains{{{"u1", "Ann", 1, 1797400000, "u2", "Bo", 3}}, At("2026-12-16T06:00:00Z")};
  TrucksSnapshot trucks;
  trucks.own = {TruckSeen{.uuid = "t1", .owner_uid = "u1", .owner_name = "Ann", .level = 5, .own = true}};
  trucks.daily_send = 2;
  trucks.updated_at = At("2026-12-16T05:00:00Z");
  const AlliancePowerBoard power{1234, "rank.get", {{1, "NWD", "North Wind", 900000000, 5, 99, 1234}},
                                 At("2026-12-16T04:00:00Z")};
  const SkysharkBoard shark{{{1, "u1", "Ann", 777, true}}, At("2026-12-16T03:00:00Z")};
  // sent_at is in milliseconds, while updated_at is a time value.
  EventResult result;
  result.mail_uid = "mail-1";
  result.kind = "desert_storm";
  result.sent_at = At("2026-12-15T20:00:00Z").UnixMilli();
  result.rows = {{1, "u1", "Ann", 5000}};
  result.won = true;
  result.updated_at = At("2026-12-15T21:00:00Z");
  const EventsSnapshot events{{result}, At("2026-12-15T21:00:00Z")};

  {
    // The store is closed at the end of this block, so the checks further down read what reached
    // the file and not what an open store might hold.
    Store s = OpenOrDie(db);
    ASSERT_TRUE(SaveVsDays(s, kCtx, days));
    ASSERT_TRUE(SaveMemberList(s, kCtx, members));
    ASSERT_TRUE(SaveDonationWeeks(s, kCtx, donations));
    ASSERT_TRUE(SaveBoard(s, kCtx, league));
    ASSERT_TRUE(SaveBoard(s, kCtx, trains));
    ASSERT_TRUE(SaveBoard(s, kCtx, trucks));
    ASSERT_TRUE(SaveBoard(s, kCtx, power));
    ASSERT_TRUE(SaveBoard(s, kCtx, shark));
    ASSERT_TRUE(SaveEvents(s, kCtx, events));
    // Nothing to store: every stored board stays.
    ASSERT_TRUE(SaveVsDays(s, kCtx, {{2, Day(2, At("2026-12-16T09:00:00Z"), {})}}));
    // Another alliance id and a later time come with no rows: neither may reach the stored list.
    ASSERT_TRUE(SaveMemberList(s, kCtx, MemberListSnapshot{"al2", {}, At("2026-12-16T09:00:00Z")}));
    // The week is present but has no days, so weekday 3 saved above has to survive.
    ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2026-12-14", DonationWeekSnapshot{"2026-12-14", {}}}}));
    ASSERT_TRUE(SaveBoard(s, kCtx, LeagueSnapshot{}));
    ASSERT_TRUE(SaveBoard(s, kCtx, TrainsSnapshot{}));
    // A lone daily_send does not count as content, and neither does the lone server_id in the next
    // line. Either one would otherwise replace a full board.
    ASSERT_TRUE(SaveBoard(s, kCtx, TrucksSnapshot{.daily_send = 9}));
    ASSERT_TRUE(SaveBoard(s, kCtx, AlliancePowerBoard{.server_id = 9}));
    ASSERT_TRUE(SaveBoard(s, kCtx, SkysharkBoard{}));
    ASSERT_TRUE(SaveEvents(s, kCtx, EventsSnapshot{}));
    ASSERT_TRUE(s.Close());
  }

  Store s = OpenOrDie(db);
  VsDayMap want_days = days;
  // Loaded strongest first.
  std::swap(want_days[2].rows[0], want_days[2].rows[1]);
  EXPECT_EQ(Must(LoadVsDays(s, kCtx)), want_days);
  // 9000000 power sorts before 5000000, so the expected rows are swapped as well.
  MemberListSnapshot want_members = members;
  std::swap(want_members.rows[0], want_members.rows[1]);
  EXPECT_EQ(Must(LoadMemberList(s, kCtx)), want_members);
  EXPECT_EQ(Must(LoadDonationWeeks(s, kCtx)), donations);
  EXPECT_EQ(Must(LoadBoard<observe::LeagueSnapshot>(s, kCtx)), league);
  EXPECT_EQ(Must(LoadBoard<observe::TrainsSnapshot>(s, kCtx)), trains);
  EXPECT_EQ(Must(LoadBoard<observe::TrucksSnapshot>(s, kCtx)), trucks);
  EXPECT_EQ(Must(LoadBoard<observe::AlliancePowerBoard>(s, kCtx)), power);
  EXPECT_EQ(Must(LoadBoard<observe::SkysharkBoard>(s, kCtx)), shark);
  const EventsSnapshot loaded_events = Must(LoadEvents(s, kCtx));
  ASSERT_EQ(loaded_events.results.size(), 1u);
  EXPECT_EQ(loaded_events.results[0].mail_uid, "mail-1");
  EXPECT_EQ(loaded_events.results[0].rows, result.rows);
  // SaveVsDays also fills the archive: day 2, seen on 2026-12-15, has to appear under that week's
  // Monday with its rows in the order they were given, since the archive is a document and is not
  // sorted by score.
  const VsWeekMap weeks = Must(LoadVsWeeks(s, kCtx));
  ASSERT_EQ(weeks.size(), 1u);
  EXPECT_EQ(weeks.begin()->first, "2026-12-14");
  EXPECT_EQ(weeks.begin()->second.days.at(2), days.at(2));
}

// Covers both ways of storing, tables and documents. LoadVsWeeks goes furthest: it finds no
// archive, falls back to the day tables, and finds those empty too.
TEST(Bookkeeping, KindsNeverSavedLoadEmptyWithoutError) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  EXPECT_EQ(Must(LoadVsDays(s, kCtx)), VsDayMap{});
  EXPECT_EQ(Must(LoadVsWeeks(s, kCtx)), VsWeekMap{});
  EXPECT_EQ(Must(LoadMemberList(s, kCtx)), MemberListSnapshot{});
  EXPECT_EQ(Must(LoadDonationWeeks(s, kCtx)), DonationWeekMap{});
  EXPECT_EQ(Must(LoadBoard<observe::LeagueSnapshot>(s, kCtx)), LeagueSnapshot{});
  EXPECT_EQ(Must(LoadBoard<observe::TrainsSnapshot>(s, kCtx)), TrainsSnapshot{});
  EXPECT_EQ(Must(LoadBoard<observe::TrucksSnapshot>(s, kCtx)), TrucksSnapshot{});
  EXPECT_EQ(Must(LoadBoard<observe::AlliancePowerBoard>(s, kCtx)), AlliancePowerBoard{});
  EXPECT_EQ(Must(LoadBoard<observe::SkysharkBoard>(s, kCtx)), SkysharkBoard{});
  EXPECT_EQ(Must(LoadEvents(s, kCtx)), EventsSnapshot{});
}

// An opponent alone, even with just an abbreviation, makes the league board worth storing. Its
// kBlobBoard entry has stamp_save set, so the missing time is filled in from the clock at the
// save.
TEST(Bookkeeping, LeagueWithOnlyAnOpponentIsStoredWithNowWhenUntimed) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  LeagueSnapshot league;
  league.opponent = LeagueOpponent{.abbr = "ENY"};
  ASSERT_TRUE(SaveBoard(s, kCtx, league));
  const LeagueSnapshot loaded = Must(LoadBoard<observe::LeagueSnapshot>(s, kCtx));
  ASSERT_TRUE(loaded.opponent);
  EXPECT_EQ(loaded.opponent->abbr, "ENY");
  EXPECT_EQ(loaded.updated_at, clock.Now());
}

TEST(Bookkeeping, VsDaysReplaceWholeDaysArchivePerGameWeekAndPruneAfterAYear) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");

  // Both days fall in the week of 2026-12-14, so they share one archive entry.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{3, Day(3, At("2026-12-16T09:00:00Z"), {{"u1", "Ann", "", "", "", 10},
                                                                           {"u2", "Bo", "", "", "", 20}})},
                                   {4, Day(4, At("2026-12-17T09:00:00Z"), {{"u1", "Ann", "", "", "", 5}})}}));
  // Day 3 again with other rows, day 4 without rows: 3 is replaced whole, 4 untouched.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{3, Day(3, At("2026-12-16T09:30:00Z"), {{"u3", "Cy", "", "", "", 30}})},
                                   {4, Day(4, At("2026-12-17T10:00:00Z"), {})}}));
  // Day 3 holds just the row of the second save, with u1 and u2 gone, and has taken the later
  // time. Day 4 keeps its first row, because the empty version was passed over.
  VsDayMap loaded = Must(LoadVsDays(s, kCtx));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_THAT(loaded[3].rows, ElementsAre(VsRow{"u3", "Cy", "", "", "", 30}));
  EXPECT_EQ(loaded[3].updated_at, At("2026-12-16T09:30:00Z"));
  EXPECT_THAT(loaded[4].rows, ElementsAre(VsRow{"u1", "Ann", "", "", "", 5}));

  // Two rows of one uid fail the whole save; the stored day stays.
  auto dup = SaveVsDays(s, kCtx, {{3, Day(3, At("2026-12-16T11:00:00Z"), {{"u9", "X", "", "", "", 1},
                                                                          {"u9", "X", "", "", "", 2}})}});
  // The second u9 row breaks the primary key (day, uid). By then the old rows of day 3 had been
  // deleted inside the transaction, so finding u3 again shows that the delete was undone.
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().text(), HasSubstr("vs day 3"));
  EXPECT_THAT(Must(LoadVsDays(s, kCtx))[3].rows, ElementsAre(VsRow{"u3", "Cy", "", "", "", 30}));

  // A day early on a Monday (before 02:00 UTC) still belongs to the week before.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{7, Day(7, At("2026-12-21T01:00:00Z"), {{"u1", "Ann", "", "", "", 99}})}}));
  // Next game week.
  clock.Set(At("2026-12-22T10:00:00Z"));
  // Day 1, seen on Tuesday 2026-12-22, opens the archive entry 2026-12-21 beside the earlier one.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{1, Day(1, At("2026-12-22T09:00:00Z"), {{"u2", "Bo", "", "", "", 7}})}}));
  VsWeekMap weeks = Must(LoadVsWeeks(s, kCtx));
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_THAT(weeks["2026-12-14"].days, ::testing::SizeIs(3));  // days 3, 4, 7
  // The archive holds the replacement of day 3, and the failed save with u9 left no trace in it.
  EXPECT_EQ(weeks["2026-12-14"].days[3].rows[0].uid, "u3");
  EXPECT_EQ(weeks["2026-12-21"].monday, "2026-12-21");
  EXPECT_THAT(weeks["2026-12-21"].days, ::testing::SizeIs(1));

  // A year and a bit later the first week has gone, the second one (364 days old) stays.
  clock.Set(At("2027-12-20T10:00:00Z"));
  // Moving the clock alone removes nothing, as loading does not prune. This save is what triggers
  // it, and it adds the week 2027-12-20 at the same time.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{2, Day(2, At("2027-12-20T09:00:00Z"), {{"u2", "Bo", "", "", "", 8}})}}));
  weeks = Must(LoadVsWeeks(s, kCtx));
  std::vector<std::string> keys;
  for (const auto& [k, _] : weeks) keys.push_back(k);
  // The map is ordered by key, and dates written as YYYY-MM-DD sort by time, so the oldest week
  // comes first.
  EXPECT_THAT(keys, ElementsAre("2026-12-21", "2027-12-20"));
}

TEST(Bookkeeping, WeeksAreBuiltFromTheDayTablesWhenThereIsNoArchive) {
  TempDir dir;
  const fs::path db = dir / "obs.db";
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  {
    Store s = OpenOrDie(db);
    ASSERT_TRUE(SaveVsDays(s, kCtx, {{1, Day(1, At("2026-12-14T09:00:00Z"), {{"u1", "Ann", "", "", "", 1}})},
                                     {2, Day(2, At("2026-12-15T09:00:00Z"), {{"u1", "Ann", "", "", "", 2}})}}));
    ASSERT_TRUE(s.Close());
  }
  // Saving writes the archive as well, so it is deleted by hand to get a database that has the day
  // tables alone.
  RawDb(db).Exec("DELETE FROM bookkeeping_blobs WHERE kind = 'vs_weeks'");
  Store s = OpenOrDie(db);
  const VsWeekMap weeks = Must(LoadVsWeeks(s, kCtx));
  ASSERT_EQ(weeks.size(), 1u);
  // The newest day is from 2026-12-15, and the Monday of its game week names the one week that is
  // built.
  EXPECT_EQ(weeks.begin()->first, "2026-12-14");
  EXPECT_EQ(weeks.begin()->second.days, Must(LoadVsDays(s, kCtx)));
}

// Three saves in a row: one week that has expired, one valid week beside a bad key, and a second
// weekday for the valid week.
TEST(Bookkeeping, DonationWeeksKeepStoredWeekdaysAndPruneOldWeeks) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  // Builds a week with a single weekday and one row. The key and the weekday can be chosen freely,
  // which allows keys that are not dates.
  auto week = [](const std::string& key, int weekday, int64_t daily) {
    DonationWeekSnapshot w{key, {}};
    w.days[weekday] = DonationDaySnapshot{weekday, {{"u1", "Ann", daily, daily}}, {}};
    return w;
  };
  // 2025-12-01 plus 365 days is 2026-12-01, which is before the clock's 2026-12-16. The save
  // succeeds but the week is pruned before it is written.
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2025-12-01", week("2025-12-01", 1, 1)}}));  // over a year old
  // "not-a-date" is ten characters long, like a real key, so it gets past the length check and has
  // to be refused by the date parse.
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2026-12-14", week("2026-12-14", 1, 5)}, {"not-a-date", week("x", 1, 1)}}));
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2026-12-14", week("2026-12-14", 3, 8)}}));
  const DonationWeekMap loaded = Must(LoadDonationWeeks(s, kCtx));
  ASSERT_EQ(loaded.size(), 1u);
  const DonationWeekSnapshot& w = loaded.at("2026-12-14");
  // Weekday 1 came from the second save and weekday 3 from the third; finding both shows that a
  // save merges into the stored week and does not replace it.
  ASSERT_EQ(w.days.size(), 2u);
  EXPECT_EQ(w.days.at(1).rows[0].daily_donation, 5);
  EXPECT_EQ(w.days.at(3).rows[0].daily_donation, 8);
}

// Follows a result that is too old, a recent one, and an older one that arrives late but is still
// within the year.
TEST(Bookkeeping, EventsMergeWithTheStoredOnesAndDropThoseOlderThanAYear) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  // The mail uid tells the results apart in the checks below. The snapshots built from them carry
  // no time of their own.
  auto event = [](const std::string& uid, const char* sent) {
    EventResult r;
    r.mail_uid = uid;
    r.kind = "zombie_siege";
    r.sent_at = At(sent).UnixMilli();
    r.rows = {{1, "u1", "Ann", 10}};
    return r;
  };
  ASSERT_TRUE(SaveEvents(s, kCtx, EventsSnapshot{{event("old", "2025-12-10T10:00:00Z")}, {}}));
  clock.Set(At("2026-12-20T10:00:00Z"));
  ASSERT_TRUE(SaveEvents(s, kCtx, EventsSnapshot{{event("new", "2026-12-19T10:00:00Z")}, {}}));
  ASSERT_TRUE(SaveEvents(s, kCtx, EventsSnapshot{{event("mid", "2026-06-01T10:00:00Z")}, {}}));
  const EventsSnapshot loaded = Must(LoadEvents(s, kCtx));
  std::vector<std::string> uids;
  for (const EventResult& r : loaded.results) uids.push_back(r.mail_uid);
  // "mid" was saved last yet comes second: the results are ordered by when they were sent, newest
  // first. "old", sent more than a year before the clock, is gone.
  EXPECT_THAT(uids, ElementsAre("new", "mid"));
  // No snapshot carried a time, so a time had to be set during the save.
  EXPECT_FALSE(loaded.updated_at.IsZero());

  // A damaged stored document counts as empty: the next results still land.
  RawDb(dir / "obs.db").Exec("UPDATE bookkeeping_blobs SET payload_json = '{' WHERE kind = 'events'");
  ASSERT_TRUE(SaveEvents(s, kCtx, EventsSnapshot{{event("after", "2026-12-20T09:00:00Z")}, {}}));
  // Exactly one result: "new" and "mid" went with the damaged document, and "after" was stored in
  // a fresh one.
  EXPECT_EQ(Must(LoadEvents(s, kCtx)).results.size(), 1u);
}

TEST(Bookkeeping, DamagedBlobIsReportedOnLoad) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  // SaveBlobJson stores the text without parsing it, so a broken document can be planted directly.
  ASSERT_TRUE(SaveBlobJson(s.db(), "skyshark", base::Time{}, "[1,"));
  auto loaded = LoadBoard<observe::SkysharkBoard>(s, kCtx);
  ASSERT_FALSE(loaded);
  // The kind is part of the error text, which tells the caller which board could not be decoded.
  EXPECT_THAT(loaded.error().text(), HasSubstr("skyshark"));
  // The zero time is stored as year 1 and reads back as the zero time.
  EXPECT_EQ(RawDb(dir / "obs.db").Text("SELECT updated_at FROM bookkeeping_blobs WHERE kind='skyshark'"),
            "0001-01-01T00:00:00Z");
}

// A database from before the seventh VS day: its day check stops at 6.
TEST(Bookkeeping, OldVsDayCheckIsWidenedOnOpenKeepingItsRows) {
  TempDir dir;
  const fs::path db = dir / "old.db";
  {
    // The old tables are made before a Store opens the file. The check is written in lower case to
    // show that the look-up ignores case, and some columns are NULL to show that they survive the
    // copy.
    RawDb raw(db);
    raw.Exec(
        "CREATE TABLE vs_day_meta (day INTEGER PRIMARY KEY CHECK(day between 1 and 6), updated_at TEXT NOT NULL);"
        "CREATE TABLE vs_day_rows (day INTEGER NOT NULL, uid TEXT NOT NULL, name TEXT NOT NULL, abbr TEXT,"
        " al_name TEXT, aid TEXT, score INTEGER NOT NULL, PRIMARY KEY(day, uid));"
        "INSERT INTO vs_day_meta VALUES (1, '2026-12-14T09:00:00Z'), (6, '2026-12-19T09:00:00Z');"
        "INSERT INTO vs_day_rows VALUES (1, 'u1', 'Ann', 'NWD', NULL, 'al1', 10), (6, 'u2', 'Bo', NULL, NULL, NULL, 60);");
  }
  // Opening the store is what runs the widening; nothing else is called for it.
  Store s = OpenOrDie(db);
  EXPECT_THAT(RawDb(db).Text("SELECT sql FROM sqlite_master WHERE name = 'vs_day_meta'"), HasSubstr("BETWEEN 1 AND 7"));
  VsDayMap days = Must(LoadVsDays(s, kCtx));
  ASSERT_EQ(days.size(), 2u);
  // NULL in al_name comes back as an empty string, and the other columns are as they were
  // inserted.
  EXPECT_THAT(days[1].rows, ElementsAre(VsRow{"u1", "Ann", "NWD", "", "al1", 10}));
  EXPECT_EQ(days[6].updated_at, At("2026-12-19T09:00:00Z"));
  // The old check would have refused day 7, so this save proves that the rebuilt tables are the
  // ones in use.
  ASSERT_TRUE(SaveVsDays(s, kCtx, {{7, Day(7, At("2026-12-20T09:00:00Z"), {{"u1", "Ann", "", "", "", 70}})}}));
  EXPECT_EQ(Must(LoadVsDays(s, kCtx)).size(), 3u);
  ASSERT_TRUE(s.Close());
  // Opening again leaves the widened tables as they are.
  Store again = OpenOrDie(db);
  // Day 7 matters most here: a second rebuild copies days 1 to 6 and would have lost it, leaving
  // two days.
  EXPECT_EQ(Must(LoadVsDays(again, kCtx)).size(), 3u);
}

}  // namespace
}  // namespace ostvald::storage

#include "storage/season_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/bookkeeping.h"
#include "support/fake_clock.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

using namespace observe;
using testsupport::At;
using testsupport::kCtx;
using testsupport::Must;
using testsupport::OpenOrDie;
using testsupport::RawDb;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

DonationWeekSnapshot Week(const std::string& monday, std::initializer_list<int> weekdays) {
  DonationWeekSnapshot w{monday, {}};
  for (int d : weekdays) w.days[d] = DonationDaySnapshot{d, {{"u1", "Ann", d, 10 * d}}, {}};
  return w;
}

std::vector<std::string> Mondays(const ListPage& page) {
  std::vector<std::string> out;
  for (const auto& item : nlohmann::json::parse(page.items)) out.push_back(item.at("monday").get<std::string>());
  return out;
}

// A page of weeks comes from the weeks' own rows, and those follow the stored document
// whoever wrote it: a save, a document changed behind the program's back, one removed.
TEST(SeasonLists, WeekPagesFollowTheStoredDocument) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2026-11-30", Week("2026-11-30", {1, 2})},
                                          {"2026-12-07", Week("2026-12-07", {1})},
                                          {"2026-12-14", Week("2026-12-14", {1, 2, 3})}}));
  ListPage page = Must(ReadDonationWeekPage(s, kCtx, {0, 2}));
  EXPECT_EQ(page.total, 3);
  EXPECT_THAT(page.keys, ElementsAre("2026-12-14", "2026-12-07", "2026-11-30"));
  EXPECT_THAT(Mondays(page), ElementsAre("2026-12-14", "2026-12-07"));
  // The items are the weeks exactly as the document holds them.
  const DonationWeekMap stored = Must(LoadDonationWeeks(s, kCtx));
  EXPECT_EQ(nlohmann::json::parse(page.items)[0], nlohmann::json::parse(ToJson(stored.at("2026-12-14"))));
  EXPECT_THAT(Mondays(Must(ReadDonationWeekPage(s, kCtx, {2, 2}))), ElementsAre("2026-11-30"));
  WeekListCounts counts = Must(CountWeekLists(s, kCtx));
  EXPECT_EQ(counts.donation_weeks, 3);
  EXPECT_EQ(counts.donation_days, 6);

  // A new day of the newest week, saved later.
  clock.Set(At("2026-12-17T10:00:00Z"));
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, {{"2026-12-14", Week("2026-12-14", {4})}}));
  EXPECT_EQ(Must(CountWeekLists(s, kCtx)).donation_days, 7);
  page = Must(ReadDonationWeekPage(s, kCtx, {0, 1}));
  EXPECT_EQ(nlohmann::json::parse(page.items)[0]["days"].size(), 4u);

  // The document rewritten by another writer (an older program, say) and then removed.
  RawDb raw(dir / "obs.db");
  raw.Exec("UPDATE bookkeeping_blobs SET updated_at = '2026-12-18T00:00:00Z', payload_json = '" +
           ToJson(DonationWeekMap{{"2026-12-21", Week("2026-12-21", {1})}}) + "' WHERE kind = 'donation_weeks'");
  EXPECT_THAT(Must(ReadDonationWeekPage(s, kCtx, {0, 12})).keys, ElementsAre("2026-12-21"));
  raw.Exec("DELETE FROM bookkeeping_blobs WHERE kind = 'donation_weeks'");
  page = Must(ReadDonationWeekPage(s, kCtx, {0, 12}));
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(page.items, "[]");
  EXPECT_EQ(Must(CountWeekLists(s, kCtx)).donation_weeks, 0);

  // A page past the end is the asker's fault.
  auto past = ReadDonationWeekPage(s, kCtx, {1, 12});
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(kOutOfRange));
}

// Without an archive the VS weeks are the one week the day tables make; an archive that does
// not decode is an error, not an empty list.
TEST(SeasonLists, VsWeeksFallBackToTheDayTablesAndReportAnUnreadableArchive) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  {
    Store s = OpenOrDie(dir / "obs.db");
    ASSERT_TRUE(SaveVsDays(s, kCtx, {{2, VsDaySnapshot{2, {{"u1", "Ann", "", "", "", 5}}, At("2026-12-15T09:00:00Z")}}}));
    EXPECT_EQ(Must(CountWeekLists(s, kCtx)).vs_weeks, 1);
  }
  RawDb(dir / "obs.db").Exec("DELETE FROM bookkeeping_blobs WHERE kind = 'vs_weeks'");
  Store s = OpenOrDie(dir / "obs.db");
  ListPage page = Must(ReadVsWeekPage(s, kCtx, {0, 12}));
  EXPECT_THAT(page.keys, ElementsAre("2026-12-14"));
  EXPECT_EQ(Must(CountWeekLists(s, kCtx)).vs_weeks, 1);

  RawDb(dir / "obs.db").Exec("INSERT INTO bookkeeping_blobs VALUES ('vs_weeks', '2026-12-16T11:00:00Z', '{\"2026-12-14\":')");
  auto broken = ReadVsWeekPage(s, kCtx, {0, 12});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), HasSubstr("decode vs_weeks"));
  EXPECT_FALSE(CountWeekLists(s, kCtx));
}

// One member's weeks come from rows of their own, kept with the week rows: the VS score is
// the week's total board when it names the member, else the sum of the contest days (the
// first row of a board that names the member twice); the donations the highest weekly figure.
TEST(SeasonLists, AMembersWeeksFollowTheBoardsRules) {
  TempDir dir;
  testsupport::FakeClock clock(At("2026-12-16T10:00:00Z"));
  base::ScopedClock use(&clock);
  Store s = OpenOrDie(dir / "obs.db");
  const auto vs_day = [](int day, std::vector<VsRow> rows) { return VsDaySnapshot{day, std::move(rows), {}}; };
  VsWeekMap vs;
  vs["2026-11-30"] = {"2026-11-30", {{1, vs_day(1, {{"u1", "Ann", "", "", "", 300}, {"u2", "Bo", "", "", "", 7}})},
                                     {2, vs_day(2, {{"u1", "Ann", "", "", "", 200}, {"u1", "Ann", "", "", "", 999}})},
                                     {7, vs_day(7, {{"u2", "Bo", "", "", "", 50}})}}};
  vs["2026-12-07"] = {"2026-12-07", {{7, vs_day(7, {{"u1", "Ann", "", "", "", 4000}, {"u2", "Bo", "", "", "", 60}})},
                                     {3, vs_day(3, {{"u1", "Ann", "", "", "", 1}})}}};
  vs["2026-12-14"] = {"2026-12-14", {{1, vs_day(1, {{"u2", "Bo", "", "", "", 8}})}}};
  ASSERT_TRUE(SaveBlobJson(s.db(), "vs_weeks", At("2026-12-16T10:00:00Z"), ToJson(vs)));
  DonationWeekMap donations;
  donations["2026-12-07"] = {"2026-12-07", {{1, DonationDaySnapshot{1, {{"u1", "Ann", 5, 40}, {"u3", "Cy", 1, 9}}, {}}},
                                            {4, DonationDaySnapshot{4, {{"u1", "Ann", 5, 90}}, {}}}}};
  donations["2026-12-14"] = {"2026-12-14", {{2, DonationDaySnapshot{2, {{"u1", "Ann", 5, 20}, {"u3", "Cyra", 1, 3}}, {}}}}};
  ASSERT_TRUE(SaveDonationWeeks(s, kCtx, donations));

  EXPECT_EQ(Must(ReadMemberWeeks(s, kCtx, "u1")),
            (MemberWeeks{{{"2026-11-30", 500}, {"2026-12-07", 4000}}, {{"2026-12-07", 90}, {"2026-12-14", 20}}}));
  EXPECT_EQ(Must(ReadMemberWeeks(s, kCtx, "u2")),
            (MemberWeeks{{{"2026-11-30", 50}, {"2026-12-07", 60}, {"2026-12-14", 8}}, {}}));
  EXPECT_EQ(Must(ReadMemberWeeks(s, kCtx, "nobody")), MemberWeeks{});
  // The donation weeks' members, each with its newest name.
  EXPECT_THAT(Must(ReadDonationWeekMembers(s, kCtx)), ElementsAre(WeekMember{"u1", "Ann"}, WeekMember{"u3", "Cyra"}));

  // A changed document changes the member's rows with it.
  clock.Set(At("2026-12-17T10:00:00Z"));
  vs.erase("2026-11-30");
  ASSERT_TRUE(SaveBlobJson(s.db(), "vs_weeks", At("2026-12-17T10:00:00Z"), ToJson(vs)));
  EXPECT_EQ(Must(ReadMemberWeeks(s, kCtx, "u1")).vs, (std::vector<WeekValue>{{"2026-12-07", 4000}}));

  // A store whose week rows were built before the member rows existed builds them again.
  RawDb(dir / "obs.db").Exec("DROP TABLE week_member_values");
  Store reopened = OpenOrDie(dir / "obs.db");
  EXPECT_EQ(Must(ReadMemberWeeks(reopened, kCtx, "u1")).donations, (std::vector<WeekValue>{{"2026-12-07", 90}, {"2026-12-14", 20}}));
}

}  // namespace
}  // namespace ostvald::storage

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

}  // namespace
}  // namespace ostvald::storage

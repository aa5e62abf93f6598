#include "storage/power_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

using testsupport::kCtx;
using testsupport::MakeSighting;
using testsupport::OpenOrDie;
using testsupport::RawDb;
using testsupport::TempDir;
using testsupport::kDay;
using testsupport::kDayStart;
using testsupport::Saw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::pair<std::string, int64_t>> Points(const SquadPowerHistory& squad) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const PowerPoint& p : squad.points) out.emplace_back(p.at, p.power);
  return out;
}

TEST(PowerHistory, OnePlayersSquadsOverTheSeasonOldestFirst) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  // Before the season: left out.
  Saw(s, "1001", 1, 4000000, kDayStart - 3 * kDay);
  // Three days of squad 1 (saved out of order), two sightings of squad 3.
  Saw(s, "1001", 1, 5200000, kDayStart + 2 * kDay + 60);
  Saw(s, "1001", 1, 5000000, kDayStart + 60);
  Saw(s, "1001", 1, 5100000, kDayStart + kDay + 60);
  Saw(s, "1001", 3, 7000000, kDayStart + 120);
  Saw(s, "1001", 3, 7300000, kDayStart + 2 * kDay + 120);
  // Another player, and a sighting without a squad slot.
  Saw(s, "2002", 1, 9000000, kDayStart + 60);
  Saw(s, "1001", 0, 6000000, kDayStart + 180);

  // No season marked: every stored sighting counts.
  PowerHistory all = ReadPowerHistory(s, kCtx, "1001").value();
  ASSERT_EQ(all.squads.size(), 2u);
  EXPECT_EQ(all.squads[0].points.size(), 4u);

  RawDb(dir / "obs.db").Exec("INSERT INTO capture_meta (key, value) VALUES ('season_started_at', '2026-12-16T00:00:00Z')");
  PowerHistory h = ReadPowerHistory(s, kCtx, "1001").value();
  EXPECT_EQ(h.uid, "1001");
  ASSERT_EQ(h.squads.size(), 2u);
  EXPECT_EQ(h.squads[0].slot, 1);
  EXPECT_THAT(Points(h.squads[0]), ElementsAre(std::pair<std::string, int64_t>{"2026-12-16T02:01:00Z", 5000000},
                                               std::pair<std::string, int64_t>{"2026-12-17T02:01:00Z", 5100000},
                                               std::pair<std::string, int64_t>{"2026-12-18T02:01:00Z", 5200000}));
  EXPECT_EQ(h.squads[1].slot, 3);
  EXPECT_THAT(Points(h.squads[1]), ElementsAre(std::pair<std::string, int64_t>{"2026-12-16T02:02:00Z", 7000000},
                                               std::pair<std::string, int64_t>{"2026-12-18T02:02:00Z", 7300000}));
  EXPECT_FALSE(h.squads[0].daily);

  base::JsonWriter w;
  WriteJson(w, h);
  EXPECT_EQ(w.Take(),
            R"({"uid":"1001","squads":[{"slot":1,"points":[{"at":"2026-12-16T02:01:00Z","power":5000000},)"
            R"({"at":"2026-12-17T02:01:00Z","power":5100000},{"at":"2026-12-18T02:01:00Z","power":5200000}]},)"
            R"({"slot":3,"points":[{"at":"2026-12-16T02:02:00Z","power":7000000},)"
            R"({"at":"2026-12-18T02:02:00Z","power":7300000}]}]})");

  // A player never seen has no squads; a season marked after every sighting leaves none.
  EXPECT_THAT(ReadPowerHistory(s, kCtx, "3003").value().squads, IsEmpty());
  RawDb(dir / "obs.db").Exec("UPDATE capture_meta SET value = '2027-01-01T00:00:00Z' WHERE key = 'season_started_at'");
  EXPECT_THAT(ReadPowerHistory(s, kCtx, "1001").value().squads, IsEmpty());
}

TEST(PowerHistory, ASquadSeenTooOftenKeepsTheStrongestOfEachGameDayNewestDaysFirst) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  // One sighting a day for more days than the cap, and on the last day three: the day's
  // strongest is the one before 02:00 UTC of the next calendar day (still the same game day).
  const int64_t days = int64_t(kMaxPowerPointsPerSquad) + 20;
  for (int64_t d = 0; d < days; ++d) Saw(s, "1001", 2, 1000000 + d, kDayStart + d * kDay + 3600);
  const int64_t last = kDayStart + (days - 1) * kDay;
  Saw(s, "1001", 2, 9000000, last + 23 * 3600 + 1800);  // 01:30 UTC next calendar day
  Saw(s, "1001", 2, 500000, last + 7200);
  Saw(s, "1001", 2, 9500000, last + kDay + 60);  // the next game day

  PowerHistory h = ReadPowerHistory(s, kCtx, "1001").value();
  ASSERT_EQ(h.squads.size(), 1u);
  const SquadPowerHistory& sq = h.squads[0];
  EXPECT_TRUE(sq.daily);
  ASSERT_EQ(sq.points.size(), kMaxPowerPointsPerSquad);
  // The newest days are kept: the oldest kept is day (days + 1 - cap).
  EXPECT_EQ(sq.points.front().power, 1000000 + days + 1 - int64_t(kMaxPowerPointsPerSquad));
  EXPECT_EQ(sq.points[sq.points.size() - 2].power, 9000000);
  EXPECT_EQ(sq.points.back().power, 9500000);
  for (size_t i = 1; i < sq.points.size(); ++i) EXPECT_LT(sq.points[i - 1].at, sq.points[i].at) << i;
}

}  // namespace
}  // namespace ostvald::storage

// The board and activity steps of the decoder, driven through Handle with encoded replies.
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "observe/decoder.h"
#include "sfs/object.h"
#include "support/boards_activities.h"
#include "support/boards_mails.h"
#include "support/boards_replies.h"
#include "support/boards_session.h"
#include "support/boards_virus.h"

namespace ostvald::observe {
namespace {

using namespace testsupport;
using nlohmann::json;

// 2026-06-16 08:00 UTC, a Tuesday; game week of Monday 2026-06-15.
const base::Time kStart = base::Time::FromCivil({2026, 6, 16}, 8);

class BoardIngest : public ::testing::Test {
 protected:
  void Send(std::string_view command, const ObjectBuilder& params) {
    auto decoded = sfs::DecodeObject(params.Build());
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_TRUE(d.Handle(command, *decoded));
  }
  void Advance(std::chrono::hours h) { clock.Advance(h); }

  base::FakeClock clock{kStart};
  base::ScopedClock scoped{&clock};
  std::ostringstream out;
  Decoder d{&out, "7001", "ally"};
};

MemberSpec Member(int64_t uid, std::string name, int64_t today) {
  return MemberSpec{uid, std::move(name), today, today * 3, 1000, 5, 25, 4, 1, 2};
}

TEST_F(BoardIngest, MemberListAndDonationDays) {
  ObjectBuilder reply = MemberListReply("ALLY", {Member(1, "Ann", 10), Member(2, "Bo", 20)});
  // Rows without a name or without both progress keys are not members.
  ArrayBuilder odd;
  odd.AddObject(ObjectBuilder().PutLong("uid", 3).Put("name", "NoWeekly").PutLong("todayProgress", 1));
  odd.AddObject(ObjectBuilder().PutLong("uid", 4).PutLong("todayProgress", 1).PutLong("weeklyProgress", 1));
  odd.AddObject(ObjectBuilder().PutLong("uid", 5).Put("name", "Rank6").PutLong("todayProgress", 1)
                    .PutLong("weeklyProgress", 2).PutInt("rank", 6));
  Send("al.rank", reply);
  Send("al.rank", ObjectBuilder().Put("allianceId", "ally").PutArray("list", odd));

  MemberListSnapshot members = d.MemberList();
  ASSERT_EQ(members.Rows.size(), 1u) << "the list is replaced whole";
  EXPECT_EQ(members.AllianceID, "ally");
  EXPECT_EQ(members.Rows[0].Name, "Rank6");
  EXPECT_EQ(members.Rows[0].AllianceRank, 0);
  EXPECT_EQ(members.UpdatedAt, kStart);

  Advance(std::chrono::hours(24));
  Send("al.rank", reply);
  auto weeks = d.DonationWeeks();
  ASSERT_EQ(weeks.size(), 1u);
  const DonationWeekSnapshot& week = weeks.at("2026-06-15");
  ASSERT_EQ(week.Days.size(), 2u);
  EXPECT_EQ(week.Days.at(2).Rows.size(), 1u);
  ASSERT_EQ(week.Days.at(3).Rows.size(), 2u);
  EXPECT_EQ(week.Days.at(3).Rows[1], (MemberStatsRow{"2", "Bo", 20, 60, 1000, 5, 25, 4, 1, 2}));
}

TEST_F(BoardIngest, NinthDonationWeekDropsTheOldest) {
  for (int i = 0; i < 9; ++i) {
    Send("al.rank", MemberListReply("ally", {Member(1, "Ann", i + 1)}));
    Advance(std::chrono::hours(24 * 7));
  }
  auto weeks = d.DonationWeeks();
  ASSERT_EQ(weeks.size(), 8u);
  EXPECT_FALSE(weeks.contains("2026-06-15"));
  EXPECT_EQ(weeks.begin()->first, "2026-06-22");
  EXPECT_EQ(weeks.rbegin()->first, "2026-08-10");
  EXPECT_EQ(d.MemberList().Rows[0].DailyDonation, 9);
}

TEST_F(BoardIngest, ForeignOrEmptyMemberListsChangeNothing) {
  Send("al.rank", MemberListReply("ally", {Member(1, "Ann", 10)}));
  Send("al.rank", MemberListReply("OTHER", {Member(9, "Zed", 10)}));
  Send("al.rank", MemberListReply("ally", {}));
  Send("al.rank", ObjectBuilder().Put("allianceId", "ally"));
  ASSERT_EQ(d.MemberList().Rows.size(), 1u);
  EXPECT_EQ(d.MemberList().Rows[0].Name, "Ann");
}

TEST_F(BoardIngest, VSDays) {
  struct Case {
    int type, day;
    int stored_as;  // 0: ignored
  } cases[] = {{0, 3, 3}, {0, 7, 0}, {0, 0, 0}, {1, 3, 7}, {2, 4, 0}};
  for (const auto& c : cases) {
    Decoder fresh(&out, "", "");
    auto decoded = sfs::DecodeObject(VSRankReply(c.type, c.day, {{1, "Ann", "ABC", "Alpha", "a1", 77}}).Build());
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(fresh.Handle("al.battle.rank.info", *decoded));
    auto days = fresh.VSDays();
    if (c.stored_as == 0) {
      EXPECT_TRUE(days.empty()) << c.type << "/" << c.day;
      continue;
    }
    ASSERT_EQ(days.size(), 1u) << c.type << "/" << c.day;
    EXPECT_EQ(days.at(c.stored_as).Day, c.stored_as);
    EXPECT_EQ(days.at(c.stored_as).Rows[0], (VSRow{"1", "Ann", "ABC", "Alpha", "a1", 77}));
  }
  Send("al.battle.rank.info", VSRankReply(0, 2, {{1, "Ann", "", "", "", 5}}));
  Send("al.battle.rank.info", VSRankReply(0, 2, {{2, "", "", "", "", 5}}));
  EXPECT_EQ(d.VSDays().at(2).Rows[0].Name, "Ann") << "a reply without rows keeps the day";
}

TEST_F(BoardIngest, AlliancePowerBoards) {
  Send("rank.get", PowerRankReply(12, {{"ABC", "Alpha", 100, 1, 50, 0}}).PutInt("type", 1));
  Send("rank.get", ObjectBuilder().PutInt("type", 1).PutArray(
                       "allianceRanking", ArrayBuilder().AddObject(ObjectBuilder().Put("abbr", "X"))));
  EXPECT_TRUE(d.AlliancePower().Rows.empty()) << "type 1 is another ranking";

  Send("al.search", AllianceSearchReply({{"BBB", "Bravo", 50, 0, 10, 3}, {"AAA", "Able", 50, 0, 10, 4},
                                         {"CCC", "Charlie", 90, 0, 10, 5}}));
  AlliancePowerBoard board = d.AlliancePower();
  EXPECT_EQ(board.Source, "al.search");
  ASSERT_EQ(board.Rows.size(), 3u);
  EXPECT_EQ(board.Rows[0].Abbr, "CCC");
  EXPECT_EQ(board.Rows[1], (AlliancePowerRow{2, "AAA", "Able", 50, 0, 10, 4}));
  EXPECT_EQ(board.Rows[2].Position, 3);

  // A ranking element without a tag still takes its place.
  ObjectBuilder ranking = PowerRankReply(12, {{"", "", 0, 0, 0, 0}, {"ABC", "Alpha", 100, 7, 50, 0}});
  Send("rank.get", ranking);
  board = d.AlliancePower();
  EXPECT_EQ(board.Source, "rank.get");
  EXPECT_EQ(board.ServerID, 12);
  ASSERT_EQ(board.Rows.size(), 1u);
  EXPECT_EQ(board.Rows[0], (AlliancePowerRow{2, "ABC", "Alpha", 100, 7, 50, 12}));

  Send("al.search", AllianceSearchReply({{"ZZZ", "Zulu", 1, 0, 1, 1}}));
  EXPECT_EQ(d.AlliancePower(), board) << "a search never replaces the server's ranking";
}

TEST_F(BoardIngest, SkysharkBoard) {
  ArrayBuilder ranks;
  ranks.AddObject(ObjectBuilder().PutInt("complete", 1).PutLong("score", 10).PutObject(
      "roleInfo", ObjectBuilder().PutLong("uid", 5).Put("name", "Int")));
  ranks.AddObject(ObjectBuilder().PutShort("complete", 1).PutObject("roleInfo", ObjectBuilder().Put("name", "Short")));
  ranks.AddObject(ObjectBuilder().PutLong("score", 1).PutObject("roleInfo", ObjectBuilder().Put("name", "")));
  Send("alliance.challenge.new.damage.rank", DamageRankReply({{1, 9, "Bool", 500, true}}));
  Send("alliance.challenge.new.damage.rank", ObjectBuilder().PutArray("ranks", ArrayBuilder()));
  ASSERT_EQ(d.Skyshark().Rows.size(), 1u);
  EXPECT_EQ(d.Skyshark().Rows[0], (SkysharkRow{1, "9", "Bool", 500, true}));

  Send("alliance.challenge.new.damage.rank", ObjectBuilder().PutArray("ranks", ranks));
  auto rows = d.Skyshark().Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Achieved);
  EXPECT_EQ(rows[0].UID, "5");
  EXPECT_FALSE(rows[1].Achieved) << "only a bool, int or long counts";
}

// 2026-06-02 03:30 UTC is still 1 June in New York (EDT); 05:30 UTC is 2 June.
const int64_t kJune2At0330 = base::Time::FromCivil({2026, 6, 2}, 3, 30).UnixSeconds();
const int64_t kJune2At0530 = base::Time::FromCivil({2026, 6, 2}, 5, 30).UnixSeconds();

TEST_F(BoardIngest, CanyonActInfo) {
  CanyonActInfoSpec plan;
  plan.config_id = 4;
  plan.season = 2;
  plan.stage = 3;
  plan.act_id = 99;
  plan.stage_end = kJune2At0530 * 1000;  // milliseconds
  plan.slots = {{1, kJune2At0530, kJune2At0530 + 3600, kJune2At0530 - 600}, {2, kJune2At0330, kJune2At0330 + 3600, 0}};
  plan.matchups = {{2, 1, 77, true, 1, {{"ABC", "a1", "Alpha", 12, 1}, {"DEF", "d1", "Delta", 13, 2}}}, {1, 0, 0, false, 0, {}}};
  Send("quarantine.act.info", CanyonActInfoReply(plan));

  CanyonSnapshot c = d.Canyon();
  EXPECT_EQ(c.ConfigID, 4);
  EXPECT_EQ(c.ActID, 99);
  EXPECT_EQ(c.StageEndAt, base::Time::FromUnix(kJune2At0530)) << "milliseconds read as such";
  EXPECT_EQ(c.TeamAPeriod, 2);
  EXPECT_EQ(c.TeamAOpenAt, base::Time::FromUnix(kJune2At0330)) << "the start of the slot of period 2";
  EXPECT_EQ(c.TeamBPeriod, 1);
  EXPECT_EQ(c.TeamBOpenAt, base::Time::FromUnix(kJune2At0530));
  EXPECT_EQ(c.BattleDay, "2026-06-01");
  ASSERT_EQ(c.Matchups.size(), 2u);
  EXPECT_TRUE(c.Matchups[0].SelfAssigned);
  EXPECT_EQ(c.Matchups[0].Roles[1], (CanyonRole{"DEF", "d1", "Delta", "", 13, 2}));
  EXPECT_TRUE(c.Slots[1].ReadyAt.IsZero());
  EXPECT_NE(ToJSON(c).find(R"("readyAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  // Later replies: the battle day stays; without lists the lists stay; scalars are overwritten.
  CanyonActInfoSpec later;
  later.with_slots = later.with_matchups = false;
  Send("quarantine.act.info", CanyonActInfoReply(later));
  c = d.Canyon();
  EXPECT_EQ(c.ConfigID, 0);
  EXPECT_TRUE(c.StageEndAt.IsZero());
  EXPECT_EQ(c.Slots.size(), 2u);
  EXPECT_EQ(c.BattleDay, "2026-06-01");

  later.with_slots = true;
  later.with_matchups = true;
  later.slots = {};
  later.matchups = {{5, 0, 0, false, 0, {}}};
  Send("quarantine.act.info", CanyonActInfoReply(later));
  c = d.Canyon();
  EXPECT_TRUE(c.Slots.empty()) << "an empty list empties";
  EXPECT_EQ(c.TeamAPeriod, 5);
  EXPECT_EQ(c.TeamAOpenAt, base::Time::FromUnix(kJune2At0330)) << "no slot of period 5: unchanged";
  EXPECT_EQ(c.BattleDay, "2026-06-01");
}

TEST_F(BoardIngest, CanyonAndDesertParticipants) {
  PlayerSpec good{"11", "Ann", 12, 1, 2, 0, {1, 3}, 30, 1000, 900, 800, true};
  PlayerSpec no_uid{"", "Ghost", 12, 1, 2, 0, {}, 0, 0, 0, 0, false};
  ObjectBuilder canyon = CanyonPlayersReply({good, no_uid});
  Send("quarantine.act.player.list", canyon);
  auto participants = d.Canyon().Participants;
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants[0], (CanyonParticipant{"11", "Ann", 12, 1, 2, 0, {1, 3}, 30, 1000, 900}));

  // A text element in chooseTimeList is skipped.
  ArrayBuilder times;
  times.AddInt(1).AddString("2").AddLong(3);
  Send("quarantine.act.player.list",
       ObjectBuilder().PutArray("users", ArrayBuilder().AddObject(
                                             ObjectBuilder().Put("uid", "12").PutArray("chooseTimeList", times))));
  EXPECT_EQ(d.Canyon().Participants.at(0).ChooseTimeList, (std::vector<int64_t>{1, 3}));
  Send("quarantine.act.player.list", ObjectBuilder().Put("x", "no users"));
  EXPECT_EQ(d.Canyon().Participants.size(), 1u);
  Send("quarantine.act.player.list", CanyonPlayersReply({}));
  EXPECT_TRUE(d.Canyon().Participants.empty()) << "an empty sign-up list replaces";

  ObjectBuilder desert = DesertAssignReply({good});
  ArrayBuilder users;
  users.AddObject(ObjectBuilder().Put("uid", "13").PutInt("commander", 1));
  Send("dragon.assign.player.info", desert);
  auto desert_participants = d.Desert().Participants;
  ASSERT_EQ(desert_participants.size(), 1u);
  EXPECT_EQ(desert_participants[0], (DesertParticipant{"11", "Ann", 12, 1, 2, 0, {1, 3}, true, 30, 1000, 800, 900}));
  Send("dragon.assign.player.info", ObjectBuilder().PutArray("users", users));
  EXPECT_FALSE(d.Desert().Participants.at(0).Commander) << "only a bool marks the commander";
}

TEST_F(BoardIngest, DesertScheduleAndBattleDay) {
  Send("get.dragon.battle.times", DesertTimesReply({{1, kJune2At0530 * 1000, kJune2At0530 * 1000 + 3600000, 0}}));
  DesertSnapshot desert = d.Desert();
  ASSERT_EQ(desert.Slots.size(), 1u);
  EXPECT_EQ(desert.Slots[0].StartAt, base::Time::FromUnix(kJune2At0530));
  EXPECT_EQ(desert.BattleDay, "2026-06-02") << "from the first slot while no team time is known";

  DesertActivitySpec plan{7, 3, kJune2At0330 - 86400, true, 1, kJune2At0330, 2, kJune2At0530};
  Send("dragon.activity.info", DesertActivityReply(plan));
  desert = d.Desert();
  EXPECT_EQ(desert.ConfigID, 7);
  EXPECT_TRUE(desert.HadTeam2);
  EXPECT_EQ(desert.TeamAPeriod, 1);
  EXPECT_EQ(desert.TeamBOpenAt, base::Time::FromUnix(kJune2At0530));
  EXPECT_EQ(desert.BattleDay, "2026-06-01") << "the activity reply sets the day again";
  EXPECT_EQ(desert.Slots.size(), 1u);

  plan.team_a_open = kJune2At0530 + 7 * 86400;
  Send("dragon.activity.info", DesertActivityReply(plan));
  EXPECT_EQ(d.Desert().BattleDay, "2026-06-09");
  Send("get.dragon.battle.times", DesertTimesReply({{2, kJune2At0330, 0, 0}}));
  EXPECT_EQ(d.Desert().BattleDay, "2026-06-09") << "slots only fill an empty day";
}

json DesertObj(int rows) {
  json ranks = json::array();
  for (int i = 0; i < rows; ++i) ranks.push_back({{"name", "p" + std::to_string(i)}, {"uid", 100 + i}, {"score", 10 - i}});
  return {{"ranks", ranks}, {"group", 2}};
}

TEST_F(BoardIngest, MailsAndHistoryMerge) {
  const int64_t battle = 1780000000;  // seconds
  Send("push.chat.get.system.mails",
       SystemMailsReply({{"m1", kDesertResultMail, battle, "", MailBody(DesertObj(5))},
                         {"m2", 55, battle, "", MailBody(DesertObj(5))},
                         {"t1", kTrainMail, battle, "", TrainMailBody(8001, "Ann", battle)}}));
  EventsSnapshot events = d.Events();
  ASSERT_EQ(events.Results.size(), 1u);
  EXPECT_EQ(events.Results[0].SentAt, battle) << "a mail keeps its time as sent";
  EXPECT_EQ(events.Results[0].TaskForce, "B");
  EXPECT_EQ(events.UpdatedAt, kStart);
  ASSERT_EQ(d.Trains().Trains.size(), 1u);
  EXPECT_EQ(d.Trains().Trains[0].OwnerUID, "8001");

  Advance(std::chrono::hours(1));
  Send("dragon.battle.history",
       DesertHistoryReply({{battle * 1000, 1, "ABC", "Alpha", 12, 10, "DEF", "Delta", 13, 20},
                           {battle * 1000 + 5, 0, "ABC", "Alpha", 12, 0, "GHI", "Golf", 14, 0}}));
  events = d.Events();
  ASSERT_EQ(events.Results.size(), 2u);
  const EventResult& other = events.Results[0];  // newest first
  EXPECT_EQ(other.MailUID, "desert-hist-" + std::to_string(battle * 1000 + 5));
  EXPECT_FALSE(other.Won.has_value()) << "both scores 0: unknown";
  const EventResult& merged = events.Results[1];
  EXPECT_EQ(merged.MailUID, "m1");
  EXPECT_EQ(merged.Rows.size(), 5u);
  EXPECT_EQ(merged.SentAt, battle * 1000);
  EXPECT_EQ(merged.TaskForce, "A") << "the newer record's task force wins";
  EXPECT_EQ(merged.Won, std::optional<bool>(false));
  ASSERT_EQ(merged.Alliances.size(), 2u);
  EXPECT_EQ(merged.Alliances[1].Abbr, "DEF");
  EXPECT_EQ(merged.UpdatedAt, kStart.Add(std::chrono::hours(1)));

  // A pushed mail replaces its own id outright, without merging.
  Send("push.mail", PushMail({"m1", kDesertResultMail, battle, "", MailBody(DesertObj(2))}));
  events = d.Events();
  ASSERT_EQ(events.Results.size(), 2u);
  EXPECT_EQ(events.Results[1].Rows.size(), 2u);
  EXPECT_TRUE(events.Results[1].Alliances.empty());
}

TEST_F(BoardIngest, CanyonMailAndHistory) {
  Decoder tagged(&out, "7001", "");
  tagged.SetLoginIdentity(Identity{"", "", "", "", "", "ABC"});
  Send("al.rank", MemberListReply("ally", {Member(1, "Ann", 1), Member(2, "Bo", 1)}));
  json obj = {{"isWin", 1},
              {"ranks", {{{"name", "Ann"}, {"uid", 1}, {"score", 50}}, {{"name", "Bo"}, {"uid", 2}, {"score", 80}},
                         {{"name", "Zed"}, {"uid", 9}, {"score", 80}}}}};
  Send("push.mail", PushMail({"c1", kCanyonResultMail, 1780000000, "", MailBody(obj)}));
  auto results = d.Events().Results;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].Rows.size(), 2u);
  EXPECT_EQ(results[0].Rows[0].Rank, 3);
  EXPECT_EQ(results[0].Rows[1].Rank, 1);
  EXPECT_EQ(results[0].Won, std::optional<bool>(true));

  CanyonHistorySpec entry;
  entry.create_time = 1780000000;  // seconds, no battleTime
  entry.is_win = 0;
  entry.alliances = {{"DEF", "Delta", "d1", 13, 5, 1, 1}, {"[abc]", "Alpha", "a1", 12, 9, 2, 2}};
  entry.mvp_uid = 2;
  entry.mvp_name = "Bo";
  auto decoded = sfs::DecodeObject(CanyonHistoryReply({entry, CanyonHistorySpec{}}).Build());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(tagged.Handle("quarantine.battle.history.list", *decoded));
  results = tagged.Events().Results;
  ASSERT_EQ(results.size(), 1u) << "an entry without a time is skipped";
  EXPECT_EQ(results[0].MailUID, "canyon-hist-1780000000000");
  EXPECT_EQ(results[0].SentAt, 1780000000000);
  EXPECT_EQ(results[0].TaskForce, "B") << "the side matching the observer's tag";
  EXPECT_EQ(results[0].Won, std::optional<bool>(false));
  ASSERT_EQ(results[0].Rows.size(), 1u);
  EXPECT_EQ(results[0].Rows[0], (EventScoreRow{1, "2", "Bo", 0, true, 0, 0, 0}));
  EXPECT_EQ(results[0].Alliances[1].Role, 2);
}

TEST_F(BoardIngest, League) {
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(3, {{{"ABC", "Alpha", 12, 100, 2, 300}, {"DEF"}}}));
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(4, {{{"GHI"}}}));
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(3, {{{"XYZ"}}}));
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(5, {{{""}}}));
  LeagueSnapshot league = d.League();
  ASSERT_EQ(league.Weeks.size(), 2u);
  EXPECT_EQ(league.Weeks[0].Week, 3);
  EXPECT_EQ(league.Weeks[0].Pairings[0][0].Abbr, "XYZ") << "replaced in place";
  EXPECT_EQ(league.Weeks[1].Week, 4);

  Send("get.alliance.duel.group.info", LeagueStandingsReply("g7", {{"ABC", "Alpha", 12, 1, "1;0;;2;1"}, {"", "", 0, 0, ""}}));
  league = d.League();
  EXPECT_EQ(league.Standings.Group, "g7");
  ASSERT_EQ(league.Standings.Rows.size(), 1u);
  EXPECT_EQ(league.Standings.Rows[0].Results, (std::vector<std::string>{"W", "L", "", "W"}));

  Send("get.al.info", ObjectBuilder().Put("abbr", "DEF").Put("name", "Delta"));
  EXPECT_FALSE(d.League().Opponent.has_value()) << "no power and no members: not an alliance profile";
  Advance(std::chrono::hours(2));
  Send("get.al.info", AllianceInfoReply("DEF", "Delta", 13, 5000, 40));
  league = d.League();
  ASSERT_TRUE(league.Opponent.has_value());
  EXPECT_EQ(*league.Opponent, (LeagueOpponent{"DEF", "Delta", 13, 5000, 40, kStart.Add(std::chrono::hours(2))}));
  EXPECT_EQ(league.UpdatedAt, kStart.Add(std::chrono::hours(2)));
}

TEST_F(BoardIngest, Trains) {
  Send("alliance.train.info", TrainInfoReply({{8001, "Ann", 1, 1780000000, 8002, "Vip", 2}, {0, "Nobody", 0, 0, 0, "", 0},
                                              {8003, "Cy", 0, 0, 0, "", 0}}));
  ASSERT_EQ(d.Trains().Trains.size(), 2u);
  EXPECT_EQ(d.Trains().Trains[0], (TrainSeen{"8001", "Ann", 1, 1780000000, "8002", "Vip", 2}));

  Send("push.mail", PushMail({"t", kTrainMail, 1, "", TrainMailBody(8001, "Ann", 1780009999)}));
  auto trains = d.Trains().Trains;
  ASSERT_EQ(trains.size(), 2u);
  EXPECT_EQ(trains[0].OwnerUID, "8003");
  EXPECT_EQ(trains[1].SendTime, 1780009999) << "the owner's train moves to the end with the new values";

  Send("alliance.train.info", TrainInfoReply({}));
  EXPECT_EQ(d.Trains().Trains.size(), 2u);
}

TEST_F(BoardIngest, Trucks) {
  TruckSpec mine{"u1", 7001, "Me", "ABC", "ALLY", 12, 5, 0, 1, 100, 200, 50};
  TruckSpec other{"u2", 8001, "", "DEF", "d1", 13, 4, 1, 2, 110, 210, 60};
  TruckSpec no_owner{"u3", 0, "X", "", "", 0, 0, 0, 0, 0, 0, 0};
  Send("train.list", TruckBoardReply({other, no_owner}));
  TrucksSnapshot trucks = d.Trucks();
  ASSERT_EQ(trucks.Board.size(), 1u);
  EXPECT_EQ(trucks.Board[0].OwnerName, "Player");
  EXPECT_FALSE(trucks.Board[0].Own);

  Send("train.data", OwnTrucksReply({mine, other}, 2, 1));
  trucks = d.Trucks();
  ASSERT_EQ(trucks.Own.size(), 2u);
  EXPECT_EQ(trucks.Own[0].AllianceID, "ally");
  EXPECT_TRUE(trucks.Own[0].Own);
  EXPECT_EQ(trucks.Board.size(), 1u);

  Send("push.train.data", OwnTrucksReply({}, 3, -1));
  trucks = d.Trucks();
  EXPECT_EQ(trucks.Own.size(), 2u) << "an empty list keeps the own trucks";
  EXPECT_EQ(trucks.DailySend, 3);
  EXPECT_EQ(trucks.DailyRob, 1) << "an absent counter stays";
  Send("train.data", OwnTrucksReply({}, 0, 0));
  EXPECT_EQ(d.Trucks().DailySend, 0) << "a present 0 resets";

  mine.completeness = 90;
  Send("train.send", TruckSendReply(mine, 4));
  trucks = d.Trucks();
  ASSERT_EQ(trucks.Own.size(), 2u);
  EXPECT_EQ(trucks.Own[1].UUID, "u1") << "same uuid: replaced and moved to the end";
  EXPECT_EQ(trucks.Own[1].Completeness, 90);
  EXPECT_EQ(trucks.DailySend, 4);

  Send("train.list", TruckBoardReply({}));
  EXPECT_EQ(d.Trucks().Board.size(), 1u);
}

TEST_F(BoardIngest, VirusOfTheObserver) {
  Decoder fresh(&out, "", "");
  auto handle = [&fresh](std::string_view command, const ObjectBuilder& b) {
    auto o = sfs::DecodeObject(b.Build());
    ASSERT_TRUE(o);
    ASSERT_TRUE(fresh.Handle(command, *o));
  };
  handle("init", InitReply({"7001", "Me", 0, 0, -1}));
  EXPECT_EQ(fresh.Virus(), VirusSnapshot{});
  EXPECT_EQ(fresh.Identity().UID, "") << "nothing usable: not even the account id";

  handle("init", InitReply({"7001", "Me", 5000, 20, 0}));
  VirusSnapshot v = fresh.Virus();
  EXPECT_EQ(v, (VirusSnapshot{"7001", 5000, 20, 0, "init", kStart}));
  EXPECT_EQ(fresh.Identity().UID, "7001");
  EXPECT_EQ(fresh.Identity().Name, "Me");

  handle("push.batch.effect.change", ObjectBuilder().Put("41001", " 5200.7 "));
  EXPECT_EQ(fresh.Virus().VirusResistance, 5200);
  EXPECT_EQ(fresh.Virus().Source, "push.batch.effect.change");
  handle("push.batch.effect.change", EffectChangePush(0));
  EXPECT_EQ(fresh.Virus().VirusResistance, 5200);

  handle("push.light.house.simple.info", LighthousePush("9999", 7));
  EXPECT_EQ(fresh.Virus().BrightnessLevel, 0) << "another player's lighthouse";
  handle("push.light.house.simple.info", LighthousePush("", 6));
  EXPECT_EQ(fresh.Virus().BrightnessLevel, 6);
  EXPECT_EQ(fresh.Virus().Source, "push.light.house.simple.info");
}

TEST_F(BoardIngest, RallyLeaderVirusInEitherOrder) {
  // Team information first: pending until the leader's march is written.
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5200));
  EXPECT_TRUE(d.InitiatorVirus().empty());
  Advance(std::chrono::hours(1));
  Send("push.alliance.march.create", RallyLeaderPush("T1", "8001", "Lead", "ally"));
  auto leaders = d.InitiatorVirus();
  ASSERT_EQ(leaders.size(), 1u);
  EXPECT_EQ(leaders[0], (InitiatorVirusSnapshot{"8001", "Lead", 5200, "T1", "get.battle.team.info",
                                                kStart.Add(std::chrono::hours(1))}));

  // The leader's march first, then the team information: at once.
  Send("push.alliance.march.create", RallyLeaderPush("T2", "8002", "Other", "ally"));
  Advance(std::chrono::hours(1));
  Send("get.battle.team.info", BattleTeamInfoReply("T2", 4100));
  leaders = d.InitiatorVirus();
  ASSERT_EQ(leaders.size(), 2u);
  EXPECT_EQ(leaders[0].UID, "8002") << "newest first";
  EXPECT_EQ(leaders[0].VirusResistance, 4100);

  // The same value on the same rally refreshes the time; a new value replaces.
  Advance(std::chrono::hours(1));
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5200));
  leaders = d.InitiatorVirus();
  EXPECT_EQ(leaders[0].UID, "8001");
  EXPECT_EQ(leaders[0].UpdatedAt, kStart.Add(std::chrono::hours(3)));
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5300));
  EXPECT_EQ(d.InitiatorVirus()[0].VirusResistance, 5300);

  Send("get.battle.team.info", BattleTeamInfoReply("0", 5300));
  Send("get.battle.team.info", BattleTeamInfoReply("T9", 0));
  EXPECT_EQ(d.InitiatorVirus().size(), 2u);
}

// Every command of the dispatch table once, while another task reads every snapshot: each
// board ends up filled, and nothing deadlocks or trips the sanitizers.
TEST_F(BoardIngest, WholeOfficerSession) {
  OfficerSessionSpec plan;
  plan.start_seconds = kStart.UnixSeconds();
  Decoder session(&out, "", "");
  std::atomic<bool> done{false};
  std::thread reader([&session, &done] {
    while (!done.load()) {
      std::string all = ToJSON(session.MemberList()) + ToJSON(session.DonationWeeks()) + ToJSON(session.VSDays()) +
                        ToJSON(session.AlliancePower()) + ToJSON(session.Skyshark()) + ToJSON(session.Canyon()) +
                        ToJSON(session.Desert()) + ToJSON(session.Events()) + ToJSON(session.League()) +
                        ToJSON(session.Trains()) + ToJSON(session.Trucks()) + ToJSON(session.Virus());
      for (const auto& leader : session.InitiatorVirus()) all += ToJSON(leader);
      ASSERT_FALSE(all.empty());
    }
  });
  std::set<std::string> commands;
  for (const SessionMessage& m : OfficerSession(plan)) {
    auto decoded = sfs::DecodeObject(m.params.Build());
    ASSERT_TRUE(decoded) << m.command;
    EXPECT_TRUE(session.Handle(m.command, *decoded)) << m.command;
    commands.insert(m.command);
  }
  done = true;
  reader.join();
  for (const char* command :
       {"get.new.user.info", "get.user.info.multi", "push.world.march.new", "push.world.march.world.get.new",
        "push.world.march.del", "push.world.march.return", "push.alliance.march.create", "push.alliance.march.refresh",
        "push.alliance.march.remove", "al.rank", "al.battle.rank.info", "get.al.info", "al.battle.all.week.vs.info",
        "get.alliance.duel.group.info", "push.mail", "push.chat.get.system.mails", "alliance.train.info", "train.list",
        "train.data", "push.train.data", "train.send", "rank.get", "al.search", "alliance.challenge.new.damage.rank",
        "dragon.activity.info", "dragon.battle.history", "get.dragon.battle.times", "dragon.assign.player.info",
        "dragon.operate.log", "dragon.apply.battle", "init", "get.battle.team.info", "push.batch.effect.change",
        "push.light.house.simple.info", "quarantine.act.info", "quarantine.act.player.list",
        "quarantine.battle.history.list", "quarantine.commander.list", "quarantine.operate.log.list"})
    EXPECT_TRUE(commands.contains(command)) << command;

  EXPECT_EQ(session.Identity().UID, "7001");
  EXPECT_GE(session.Count(), 3);
  EXPECT_EQ(session.MemberList().Rows.size(), 3u);
  EXPECT_EQ(session.DonationWeeks().size(), 1u);
  EXPECT_EQ(session.VSDays().size(), 2u);
  EXPECT_EQ(session.AlliancePower().Source, "rank.get");
  EXPECT_EQ(session.Skyshark().Rows.size(), 2u);
  EXPECT_EQ(session.Canyon().Participants.size(), 1u);
  EXPECT_FALSE(session.Canyon().BattleDay.empty());
  EXPECT_EQ(session.Desert().Participants.size(), 2u);
  EXPECT_EQ(session.Desert().Slots.size(), 2u);
  EXPECT_EQ(session.League().Weeks.size(), 1u);
  EXPECT_TRUE(session.League().Opponent.has_value());
  EXPECT_EQ(session.Trains().Trains.size(), 2u);
  EXPECT_EQ(session.Trucks().Own.size(), 2u);
  EXPECT_EQ(session.Trucks().DailyRob, 1);
  EXPECT_EQ(session.Virus().VirusResistance, 5300);
  EXPECT_EQ(session.Virus().BrightnessLevel, 4);
  ASSERT_EQ(session.InitiatorVirus().size(), 1u);
  EXPECT_EQ(session.InitiatorVirus()[0].UID, "8001");

  // The desert history came before the mail of the same battle: a mail replaces by its own
  // id only, so both stay until the store merges them.
  EventsSnapshot events = session.Events();
  std::set<std::string> ids;
  for (const EventResult& r : events.Results) ids.insert(r.MailUID);
  const int64_t week_ago_ms = (plan.start_seconds - 7 * 86400) * 1000;
  EXPECT_EQ(ids, (std::set<std::string>{"mail-desert", "mail-canyon", "mail-zombie", "mail-exercise",
                                        "desert-hist-" + std::to_string(week_ago_ms),
                                        "canyon-hist-" + std::to_string((plan.start_seconds - 3 * 86400) * 1000)}));
  EventsSnapshot merged = MergeEventSnapshots({}, std::chrono::hours(24 * 30), events, kStart);
  ASSERT_EQ(merged.Results.size(), 5u);
  const EventResult& desert = merged.Results.back();
  EXPECT_EQ(desert.MailUID, "mail-desert");
  EXPECT_EQ(desert.Rows.size(), 2u);
  EXPECT_EQ(desert.Alliances.size(), 2u);
}

TEST_F(BoardIngest, MistypedValuesFillNoRows) {
  OfficerSessionSpec plan;
  auto mistyped = sfs::DecodeObject(MistypedBoardParams().Build());
  ASSERT_TRUE(mistyped);
  Decoder fresh(&out, "7001", "ally");
  for (const SessionMessage& m : OfficerSession(plan)) EXPECT_TRUE(fresh.Handle(m.command, *mistyped)) << m.command;
  EXPECT_EQ(ToJSON(fresh.MemberList()), ToJSON(MemberListSnapshot{}));
  EXPECT_TRUE(fresh.DonationWeeks().empty());
  EXPECT_TRUE(fresh.VSDays().empty());
  EXPECT_EQ(fresh.AlliancePower(), AlliancePowerBoard{});
  EXPECT_EQ(fresh.Skyshark(), SkysharkBoard{});
  EXPECT_TRUE(fresh.Canyon().Participants.empty());
  EXPECT_TRUE(fresh.Canyon().Slots.empty());
  EXPECT_TRUE(fresh.Events().Results.empty());
  EXPECT_TRUE(fresh.League().Weeks.empty());
  EXPECT_TRUE(fresh.League().Standings.Rows.empty());
  EXPECT_EQ(fresh.Trains(), TrainsSnapshot{});
  EXPECT_TRUE(fresh.Trucks().Own.empty());
  EXPECT_TRUE(fresh.Trucks().Board.empty());
  EXPECT_EQ(fresh.Virus().VirusResistance, 0);
  EXPECT_EQ(fresh.Virus().LabLevel, 0);
  EXPECT_TRUE(fresh.InitiatorVirus().empty());
}

}  // namespace
}  // namespace ostvald::observe

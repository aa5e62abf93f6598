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
#include "support/fake_clock.h"

namespace ostvald::observe {
namespace {

using namespace testsupport;
using nlohmann::json;

// 2026-06-16 08:00 UTC, a Tuesday; game week of Monday 2026-06-15.
const base::Time kStart = base::Time::FromCivil({2026, 6, 16}, 8);

// The fixture holds one decoder that knows its observer from the start and runs on a fake clock,
// so stored times and day numbers can be compared exactly. GoogleTest builds a new fixture for
// each TEST_F, so no board carries over between tests. Tests that need a decoder with other ids
// build their own and share only the clock and the output stream.
class BoardIngest : public ::testing::Test {
 protected:
  // Builds the object to bytes and decodes it again before Handle sees it, so the decoder gets
  // values with the types that survive the encoding. An ASSERT in here leaves only this helper:
  // the calling test runs on after a failed Send, and its later checks may then fail as well.
  void Send(std::string_view command, const ObjectBuilder& params) {
    auto decoded = sfs::DecodeObject(params.Build());
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_TRUE(d_.Handle(command, *decoded));
  }
  // Moves the fake clock forward. Nothing else moves it, so messages sent without an Advance in
  // between carry the same time.
  void Advance(std::chrono::hours h) { clock_.Advance(h); }

  // The order of these members matters. scoped_ points at clock_ and d_ at out_, so what is
  // pointed to is declared first and destroyed last.
  testsupport::FakeClock clock_{kStart};
  base::ScopedClock scoped_{&clock_};
  std::ostringstream out_;
  // The observer is player 7001 of alliance "ally". The tests below rely on both values to tell
  // own data from foreign data.
  Decoder d_{&out_, "7001", "ally"};
};

// Builds a member whose weekly value is three times today's, so a mix-up of the two shows: 20
// today gives 60 for the week. The other fields are fixed and differ enough to catch most swapped
// columns in the row comparison below.
AllianceMember Member(int64_t uid, std::string name, int64_t today) {
  return AllianceMember{.uid = uid,
                        .name = std::move(name),
                        .today = today,
                        .weekly = today * 3,
                        .power = 1000,
                        .kills = 5,
                        .hq_level = 25,
                        .rank = 4,
                        .career_type = 1,
                        .career_level = 2};
}

// Follows al.rank into its two stores, the current member list and the donation days kept per
// week. The first reply names the alliance "ALLY" while the observer has "ally", and its rows are
// still taken on the Wednesday below, so the ids are compared without regard to case.
TEST_F(BoardIngest, MemberListAndDonationDays) {
  ObjectBuilder reply = MemberListReply("ALLY", {Member(1, "Ann", 10), Member(2, "Bo", 20)});
  // Rows without a name or without both progress keys are not members.
  ArrayBuilder odd;
  // This row has a name but lacks weeklyProgress, so it is dropped.
  odd.AddObject(ObjectBuilder().PutLong("uid", 3).Put("name", "NoWeekly").PutLong("todayProgress", 1));
  // Here both progress keys are present and the name is missing, which also drops the row.
  odd.AddObject(ObjectBuilder().PutLong("uid", 4).PutLong("todayProgress", 1).PutLong("weeklyProgress", 1));
  // The one row that counts. Its rank of 6 is not accepted as a rank and is stored as 0, but the
  // member is kept.
  odd.AddObject(ObjectBuilder().PutLong("uid", 5).Put("name", "Rank6").PutLong("todayProgress", 1)
                    .PutLong("weeklyProgress", 2).PutInt("rank", 6));
  Send("al.rank", reply);
  // Sent at the same clock time as the reply before, so it replaces Tuesday's donation rows as
  // well as the member list: day 2 ends with one row, not with three.
  Send("al.rank", ObjectBuilder().Put("allianceId", "ally").PutArray("list", odd));

  MemberListSnapshot members = d_.MemberList();
  ASSERT_EQ(members.rows.size(), 1u) << "the list is replaced whole";
  EXPECT_EQ(members.alliance_id, "ally");
  EXPECT_EQ(members.rows[0].name, "Rank6");
  EXPECT_EQ(members.rows[0].alliance_rank, 0);
  EXPECT_EQ(members.updated_at, kStart);

  // Moves from Tuesday to Wednesday of the same week, so the next reply opens a second day instead
  // of a second week.
  Advance(std::chrono::hours(24));
  Send("al.rank", reply);
  auto weeks = d_.DonationWeeks();
  ASSERT_EQ(weeks.size(), 1u);
  // Weeks are keyed by the date of their Monday, and days count from Monday as 1: Tuesday 16 June
  // is day 2 and Wednesday is day 3.
  const DonationWeekSnapshot& week = weeks.at("2026-06-15");
  ASSERT_EQ(week.days.size(), 2u);
  EXPECT_EQ(week.days.at(2).rows.size(), 1u);
  ASSERT_EQ(week.days.at(3).rows.size(), 2u);
  // The numeric uid of the reply is stored as text. 20 and 60 are the daily and weekly values made
  // by Member.
  EXPECT_EQ(week.days.at(3).rows[1], (MemberStatsRow{"2", "Bo", 20, 60, 1000, 5, 25, 4, 1, 2}));
}

// At most eight weeks are kept. The loop fills the Mondays from 2026-06-15 to 2026-08-10, which
// are nine, so the ninth reply pushes out the first week.
TEST_F(BoardIngest, NinthDonationWeekDropsTheOldest) {
  for (int i = 0; i < 9; ++i) {
    Send("al.rank", MemberListReply("ally", {Member(1, "Ann", i + 1)}));
    // A step of exactly seven days stays on Tuesday 08:00, so each reply lands in a new week.
    Advance(std::chrono::hours(24 * 7));
  }
  auto weeks = d_.DonationWeeks();
  ASSERT_EQ(weeks.size(), 8u);
  EXPECT_FALSE(weeks.contains("2026-06-15"));
  EXPECT_EQ(weeks.begin()->first, "2026-06-22");
  EXPECT_EQ(weeks.rbegin()->first, "2026-08-10");
  // The member list has no history: it shows the value of the last reply, which is i + 1 = 9 for i
  // = 8.
  EXPECT_EQ(d_.MemberList().rows[0].daily_donation, 9);
}

// A reply for another alliance, one with an empty list and one without any list must each leave
// the stored members alone. Otherwise a look at a foreign alliance or a bare reply would wipe the
// observer's own list.
TEST_F(BoardIngest, ForeignOrEmptyMemberListsChangeNothing) {
  Send("al.rank", MemberListReply("ally", {Member(1, "Ann", 10)}));
  Send("al.rank", MemberListReply("OTHER", {Member(9, "Zed", 10)}));
  Send("al.rank", MemberListReply("ally", {}));
  Send("al.rank", ObjectBuilder().Put("allianceId", "ally"));
  ASSERT_EQ(d_.MemberList().rows.size(), 1u);
  EXPECT_EQ(d_.MemberList().rows[0].name, "Ann");
}

// The day a VS ranking is stored under depends on both type and day. Type 0 keeps its day if that
// is in range, with 0 and 7 refused; type 1 is stored as day 7 whatever day it names, here 3; type
// 2 is ignored.
TEST_F(BoardIngest, VsDays) {
  struct Case {
    int type, day;
    int stored_as;  // 0: ignored
  } cases[] = {{0, 3, 3}, {0, 7, 0}, {0, 0, 0}, {1, 3, 7}, {2, 4, 0}};
  for (const auto& c : cases) {
    // A new decoder for each case, so that a day stored by one case cannot hide that the next one
    // was ignored.
    Decoder fresh(&out_, "", "");
    auto decoded = sfs::DecodeObject(
        VsRankReply(
            c.type, c.day,
            {{.uid = 1, .name = "Ann", .abbr = "ABC", .alliance_name = "Alpha", .alliance_id = "a1", .score = 77}})
            .Build());
    ASSERT_TRUE(decoded);
    // Handle returns true for the ignored cases too. The result tells that the command is known,
    // not that something was stored.
    ASSERT_TRUE(fresh.Handle("al.battle.rank.info", *decoded));
    auto days = fresh.VsDays();
    if (c.stored_as == 0) {
      EXPECT_TRUE(days.empty()) << c.type << "/" << c.day;
      continue;
    }
    ASSERT_EQ(days.size(), 1u) << c.type << "/" << c.day;
    EXPECT_EQ(days.at(c.stored_as).day, c.stored_as);
    EXPECT_EQ(days.at(c.stored_as).rows[0], (VsRow{"1", "Ann", "ABC", "Alpha", "a1", 77}));
  }
  Send("al.battle.rank.info", VsRankReply(0, 2, {{.uid = 1, .name = "Ann", .score = 5}}));
  // The row has a uid and a score but no name, so no usable row is left, and Ann's day 2 must
  // survive.
  Send("al.battle.rank.info", VsRankReply(0, 2, {{.uid = 2, .score = 5}}));
  EXPECT_EQ(d_.VsDays().at(2).rows[0].name, "Ann") << "a reply without rows keeps the day";
}

// Two commands feed one board, and rank.get outranks al.search. The order of the steps matters:
// the search can fill the board only while no server ranking has been stored.
TEST_F(BoardIngest, AlliancePowerBoards) {
  Send("rank.get", PowerRankReply(12, {{.abbr = "ABC", .name = "Alpha", .power = 100, .kills = 1, .members = 50}})
                       .PutInt("type", 1));
  // The same refused type with a bare element, so neither a full nor a nearly empty ranking of
  // type 1 gets through.
  Send("rank.get", ObjectBuilder().PutInt("type", 1).PutArray(
                       "allianceRanking", ArrayBuilder().AddObject(ObjectBuilder().Put("abbr", "X"))));
  EXPECT_TRUE(d_.AlliancePower().rows.empty()) << "type 1 is another ranking";

  // Search hits arrive unsorted and carry no position, so the decoder orders them by power and
  // numbers them itself. Charlie with 90 comes first; Bravo and Able tie at 50, and Able goes
  // ahead although it arrived later.
  Send("al.search", AllianceSearchReply({{.abbr = "BBB", .name = "Bravo", .power = 50, .members = 10, .server = 3},
                                         {.abbr = "AAA", .name = "Able", .power = 50, .members = 10, .server = 4},
                                         {.abbr = "CCC", .name = "Charlie", .power = 90, .members = 10, .server = 5}}));
  AlliancePowerBoard board = d_.AlliancePower();
  EXPECT_EQ(board.source, "al.search");
  ASSERT_EQ(board.rows.size(), 3u);
  EXPECT_EQ(board.rows[0].abbr, "CCC");
  // Position 2 comes from the sorting, and the kills are 0 because the search entries give none.
  // The server is that of the entry itself.
  EXPECT_EQ(board.rows[1], (AlliancePowerRow{2, "AAA", "Able", 50, 0, 10, 4}));
  EXPECT_EQ(board.rows[2].position, 3);

  // A ranking element without a tag still takes its place.
  ObjectBuilder ranking =
      PowerRankReply(12, {{.abbr = ""}, {.abbr = "ABC", .name = "Alpha", .power = 100, .kills = 7, .members = 50}});
  // The full ranking takes over the board that the search had filled. The untagged first element
  // is dropped after it has been counted, so ABC keeps position 2 as the only row.
  Send("rank.get", ranking);
  board = d_.AlliancePower();
  EXPECT_EQ(board.source, "rank.get");
  EXPECT_EQ(board.server_id, 12);
  ASSERT_EQ(board.rows.size(), 1u);
  // The last value, 12, is the server of the whole reply, since the ranking element itself names
  // none.
  EXPECT_EQ(board.rows[0], (AlliancePowerRow{2, "ABC", "Alpha", 100, 7, 50, 12}));

  Send("al.search", AllianceSearchReply({{.abbr = "ZZZ", .name = "Zulu", .power = 1, .members = 1, .server = 1}}));
  EXPECT_EQ(d_.AlliancePower(), board) << "a search never replaces the server's ranking";
}

// Shows which rows the damage ranking keeps and which types count as achieved. The name decides
// about a row: the one called "Short" has no uid and stays, the one with an empty name goes.
TEST_F(BoardIngest, SkysharkBoard) {
  ArrayBuilder ranks;
  ranks.AddObject(ObjectBuilder().PutInt("complete", 1).PutLong("score", 10).PutObject(
      "roleInfo", ObjectBuilder().PutLong("uid", 5).Put("name", "Int")));
  ranks.AddObject(ObjectBuilder().PutShort("complete", 1).PutObject("roleInfo", ObjectBuilder().Put("name", "Short")));
  ranks.AddObject(ObjectBuilder().PutLong("score", 1).PutObject("roleInfo", ObjectBuilder().Put("name", "")));
  Send("alliance.challenge.new.damage.rank",
       DamageRankReply({{.rank = 1, .uid = 9, .name = "Bool", .damage = 500, .complete = true}}));
  // An empty ranking does not clear the board; the row called "Bool" must still be there.
  Send("alliance.challenge.new.damage.rank", ObjectBuilder().PutArray("ranks", ArrayBuilder()));
  ASSERT_EQ(d_.Skyshark().rows.size(), 1u);
  EXPECT_EQ(d_.Skyshark().rows[0], (SkysharkRow{1, "9", "Bool", 500, true}));

  // A ranking with usable rows replaces the board whole, so two rows remain, not three.
  Send("alliance.challenge.new.damage.rank", ObjectBuilder().PutArray("ranks", ranks));
  auto rows = d_.Skyshark().rows;
  ASSERT_EQ(rows.size(), 2u);
  // complete was sent as int 1, which counts the same as the bool true in the first reply.
  EXPECT_TRUE(rows[0].achieved);
  EXPECT_EQ(rows[0].uid, "5");
  EXPECT_FALSE(rows[1].achieved) << "only a bool, int or long counts";
}

// 2026-06-02 03:30 UTC is still 1 June in New York (EDT); 05:30 UTC is 2 June.
const int64_t kJune2At0330 = base::Time::FromCivil({2026, 6, 2}, 3, 30).UnixSeconds();
// New York is four hours behind UTC in June, so this is 01:30 on 2 June there and the other
// constant is 23:30 on 1 June. The two lie on either side of midnight, so a battle day worked out
// in UTC would come out wrong for the earlier one.
const int64_t kJune2At0530 = base::Time::FromCivil({2026, 6, 2}, 5, 30).UnixSeconds();

// Sends three replies in a row to one decoder, because the point is what each later reply
// overwrites and what it leaves. Scalars, lists, team opening times and the battle day each follow
// a different rule.
TEST_F(BoardIngest, CanyonActInfo) {
  CanyonEvent plan;
  plan.config_id = 4;
  plan.season = 2;
  plan.stage = 3;
  plan.act_id = 99;
  plan.stage_end = kJune2At0530 * 1000;  // milliseconds
  // Slots are given in seconds, unlike the stage end above. The slot of period 1 starts at 05:30
  // and comes first in the list, while period 2 starts earlier, at 03:30, so taking the first slot
  // instead of the matching one would show.
  plan.slots = {{1, kJune2At0530, kJune2At0530 + 3600, kJune2At0530 - 600}, {2, kJune2At0330, kJune2At0330 + 3600, 0}};
  // The first number of a matchup is its period. The first matchup supplies team A's period, here
  // 2, and the second supplies team B's, here 1, crosswise to the order of the slots.
  plan.matchups = {{2, 1, 77, true, 1, {{"ABC", "a1", "Alpha", 12, 1}, {"DEF", "d1", "Delta", 13, 2}}}, {1, 0, 0, false, 0, {}}};
  Send("quarantine.act.info", CanyonActInfoReply(plan));

  CanyonSnapshot c = d_.Canyon();
  EXPECT_EQ(c.config_id, 4);
  EXPECT_EQ(c.act_id, 99);
  EXPECT_EQ(c.stage_end_at, base::Time::FromUnix(kJune2At0530)) << "milliseconds read as such";
  EXPECT_EQ(c.team_a_period, 2);
  EXPECT_EQ(c.team_a_open_at, base::Time::FromUnix(kJune2At0330)) << "the start of the slot of period 2";
  EXPECT_EQ(c.team_b_period, 1);
  EXPECT_EQ(c.team_b_open_at, base::Time::FromUnix(kJune2At0530));
  // Taken from the opening at 03:30 UTC, which is 23:30 on 1 June in New York. The start of the
  // first slot would have given 2 June.
  EXPECT_EQ(c.battle_day, "2026-06-01");
  ASSERT_EQ(c.matchups.size(), 2u);
  EXPECT_TRUE(c.matchups[0].self_assigned);
  EXPECT_EQ(c.matchups[0].roles[1], (CanyonRole{"DEF", "d1", "Delta", "", 13, 2}));
  // A ready time of 0 means that none is known. It becomes the zero time, not 1970, and the JSON
  // writes it as year 1.
  EXPECT_TRUE(c.slots[1].ready_at.IsZero());
  EXPECT_NE(ToJson(c).find(R"("readyAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  // Later replies: the battle day stays; without lists the lists stay; scalars are overwritten.
  CanyonEvent later;
  // Leaves both lists out of the reply, which is not the same as sending them empty. The remaining
  // fields keep their defaults, so config_id goes back to 0 and the stage end to the zero time.
  later.with_slots = later.with_matchups = false;
  Send("quarantine.act.info", CanyonActInfoReply(later));
  c = d_.Canyon();
  EXPECT_EQ(c.config_id, 0);
  EXPECT_TRUE(c.stage_end_at.IsZero());
  EXPECT_EQ(c.slots.size(), 2u);
  EXPECT_EQ(c.battle_day, "2026-06-01");

  later.with_slots = true;
  later.with_matchups = true;
  // Now the slots are present but empty, and the only matchup names period 5. Team A's period
  // moves on while its opening time stays, so after such a reply the two need not belong together.
  later.slots = {};
  later.matchups = {{5, 0, 0, false, 0, {}}};
  Send("quarantine.act.info", CanyonActInfoReply(later));
  c = d_.Canyon();
  EXPECT_TRUE(c.slots.empty()) << "an empty list empties";
  EXPECT_EQ(c.team_a_period, 5);
  EXPECT_EQ(c.team_a_open_at, base::Time::FromUnix(kJune2At0330)) << "no slot of period 5: unchanged";
  EXPECT_EQ(c.battle_day, "2026-06-01");
}

// The two sign-up lists share one player shape but not one row shape. A player without a uid is
// dropped, and a list that is present replaces the old one even when it is empty, unlike the
// member list of al.rank.
TEST_F(BoardIngest, CanyonAndDesertParticipants) {
  Player good{.uid = "11",
              .name = "Ann",
              .server = 12,
              .apply = 1,
              .group = 2,
              .choose_times = {1, 3},
              .level = 30,
              .power = 1000,
              .hero_power = 900,
              .army_power = 800,
              .commander = true};
  Player no_uid{.name = "Ghost", .server = 12, .apply = 1, .group = 2, .choose_times = {}};
  ObjectBuilder canyon = CanyonPlayersReply({good, no_uid});
  Send("quarantine.act.player.list", canyon);
  auto participants = d_.Canyon().participants;
  ASSERT_EQ(participants.size(), 1u);
  // The canyon row ends with the hero power, 900; it has no place for the army power or the
  // commander flag, which the desert row below does have.
  EXPECT_EQ(participants[0], (CanyonParticipant{"11", "Ann", 12, 1, 2, 0, {1, 3}, 30, 1000, 900}));

  // A text element in chooseTimeList is skipped.
  ArrayBuilder times;
  times.AddInt(1).AddString("2").AddLong(3);
  // This user has no name, and the row is still stored: for participants the uid is enough.
  Send("quarantine.act.player.list",
       ObjectBuilder().PutArray("users", ArrayBuilder().AddObject(
                                             ObjectBuilder().Put("uid", "12").PutArray("chooseTimeList", times))));
  EXPECT_EQ(d_.Canyon().participants.at(0).choose_time_list, (std::vector<int64_t>{1, 3}));
  // Without a users key the reply says nothing about sign-ups, so the stored participant stays.
  Send("quarantine.act.player.list", ObjectBuilder().Put("x", "no users"));
  EXPECT_EQ(d_.Canyon().participants.size(), 1u);
  Send("quarantine.act.player.list", CanyonPlayersReply({}));
  EXPECT_TRUE(d_.Canyon().participants.empty()) << "an empty sign-up list replaces";

  ObjectBuilder desert = DesertAssignReply({good});
  ArrayBuilder users;
  // An int 1 is not accepted here, although the damage ranking accepts an int for complete. Keep
  // the two rules apart when changing how flags are read.
  users.AddObject(ObjectBuilder().Put("uid", "13").PutInt("commander", 1));
  Send("dragon.assign.player.info", desert);
  auto desert_participants = d_.Desert().participants;
  ASSERT_EQ(desert_participants.size(), 1u);
  // The desert row puts the commander flag before the level, and the army power, 800, before the
  // hero power, 900.
  EXPECT_EQ(desert_participants[0], (DesertParticipant{"11", "Ann", 12, 1, 2, 0, {1, 3}, true, 30, 1000, 800, 900}));
  Send("dragon.assign.player.info", ObjectBuilder().PutArray("users", users));
  EXPECT_FALSE(d_.Desert().participants.at(0).commander) << "only a bool marks the commander";
}

// The battle day has two sources of different strength. The slot list may set it while it is
// empty, and the activity reply, which knows team A's opening, sets it anew each time here.
TEST_F(BoardIngest, DesertScheduleAndBattleDay) {
  Send("get.dragon.battle.times",
       DesertTimesReply({{.period = 1, .start = kJune2At0530 * 1000, .end = kJune2At0530 * 1000 + 3600000}}));
  DesertSnapshot desert = d_.Desert();
  ASSERT_EQ(desert.slots.size(), 1u);
  EXPECT_EQ(desert.slots[0].start_at, base::Time::FromUnix(kJune2At0530));
  EXPECT_EQ(desert.battle_day, "2026-06-02") << "from the first slot while no team time is known";

  // Team A opens at 03:30 UTC, still 1 June in New York, so this reply must move the day back from
  // the 2 June that the slot had given.
  DesertEvent plan{.config_id = 7,
                   .season = 3,
                   .stop_sign_up = kJune2At0330 - 86400,
                   .had_team2 = true,
                   .team_a_period = 1,
                   .team_a_open = kJune2At0330,
                   .team_b_period = 2,
                   .team_b_open = kJune2At0530};
  Send("dragon.activity.info", DesertActivityReply(plan));
  desert = d_.Desert();
  EXPECT_EQ(desert.config_id, 7);
  EXPECT_TRUE(desert.had_team2);
  EXPECT_EQ(desert.team_a_period, 1);
  EXPECT_EQ(desert.team_b_open_at, base::Time::FromUnix(kJune2At0530));
  EXPECT_EQ(desert.battle_day, "2026-06-01") << "the activity reply sets the day again";
  // The activity reply carries no slots, so the slot from the schedule stays.
  EXPECT_EQ(desert.slots.size(), 1u);

  // One week later than 05:30 on 2 June is 05:30 on 9 June, which is 01:30 in New York and so the
  // same date.
  plan.team_a_open = kJune2At0530 + 7 * 86400;
  Send("dragon.activity.info", DesertActivityReply(plan));
  EXPECT_EQ(d_.Desert().battle_day, "2026-06-09");
  // The new slot alone would give 1 June. The day is already known, so it must not move.
  Send("get.dragon.battle.times", DesertTimesReply({{.period = 2, .start = kJune2At0330}}));
  EXPECT_EQ(d_.Desert().battle_day, "2026-06-09") << "slots only fill an empty day";
}

// Builds the body of a desert result with the given number of rows and falling scores from 10.
// Group 2 is what the decoder turns into task force B, so a history record with group 1 can be
// told apart from the mail.
json DesertObj(int rows) {
  json ranks = json::array();
  for (int i = 0; i < rows; ++i) ranks.push_back({{"name", "p" + std::to_string(i)}, {"uid", 100 + i}, {"score", 10 - i}});
  return {{"ranks", ranks}, {"group", 2}};
}

// One battle is reported by a mail in seconds and then by a history record in milliseconds. Both
// must end up as one result that keeps the rows of the mail and gains the alliances and the
// outcome of the record.
TEST_F(BoardIngest, MailsAndHistoryMerge) {
  const int64_t battle = 1780000000;  // seconds
  // The batch mixes three kinds: the desert result becomes an event, the train mail goes to the
  // trains, and the mail of type 55 is left out although its body is a valid result.
  Send("push.chat.get.system.mails",
       SystemMailsReply(
           {{.uid = "m1", .type = kDesertResultMail, .send_time = battle, .contents = MailBody(DesertObj(5))},
            {.uid = "m2", .type = 55, .send_time = battle, .contents = MailBody(DesertObj(5))},
            {.uid = "t1", .type = kTrainMail, .send_time = battle, .contents = TrainMailBody(8001, "Ann", battle)}}));
  EventsSnapshot events = d_.Events();
  ASSERT_EQ(events.results.size(), 1u);
  EXPECT_EQ(events.results[0].sent_at, battle) << "a mail keeps its time as sent";
  EXPECT_EQ(events.results[0].task_force, "B");
  EXPECT_EQ(events.updated_at, kStart);
  ASSERT_EQ(d_.Trains().trains.size(), 1u);
  EXPECT_EQ(d_.Trains().trains[0].owner_uid, "8001");

  Advance(std::chrono::hours(1));
  // The first record is the battle of mail m1, as battle * 1000 is the same moment. The second
  // lies 5 ms later with another opponent and must stay a result of its own.
  Send("dragon.battle.history", DesertHistoryReply({{.battle_time = battle * 1000,
                                                     .group = 1,
                                                     .abbr = "ABC",
                                                     .name = "Alpha",
                                                     .server = 12,
                                                     .score = 10,
                                                     .enemy_abbr = "DEF",
                                                     .enemy_name = "Delta",
                                                     .enemy_server = 13,
                                                     .enemy_score = 20},
                                                    {.battle_time = battle * 1000 + 5,
                                                     .abbr = "ABC",
                                                     .name = "Alpha",
                                                     .server = 12,
                                                     .enemy_abbr = "GHI",
                                                     .enemy_name = "Golf",
                                                     .enemy_server = 14}}));
  events = d_.Events();
  ASSERT_EQ(events.results.size(), 2u);
  const EventResult& other = events.results[0];  // newest first
  // A history record has no mail id, so one is built from its kind and its battle time in
  // milliseconds. That keeps the id the same each time the same record arrives.
  EXPECT_EQ(other.mail_uid, "desert-hist-" + std::to_string(battle * 1000 + 5));
  EXPECT_FALSE(other.won.has_value()) << "both scores 0: unknown";
  const EventResult& merged = events.results[1];
  EXPECT_EQ(merged.mail_uid, "m1");
  // The history record brings no rows, and the merge must not empty the five that came with the
  // mail.
  EXPECT_EQ(merged.rows.size(), 5u);
  EXPECT_EQ(merged.sent_at, battle * 1000);
  EXPECT_EQ(merged.task_force, "A") << "the newer record's task force wins";
  // 10 against 20 is a loss. The mail itself had no such scores, so the outcome comes from the
  // history record.
  EXPECT_EQ(merged.won, std::optional<bool>(false));
  ASSERT_EQ(merged.alliances.size(), 2u);
  EXPECT_EQ(merged.alliances[1].abbr, "DEF");
  EXPECT_EQ(merged.updated_at, kStart.Add(std::chrono::hours(1)));

  // A pushed mail replaces its own id outright, without merging.
  Send("push.mail", PushMail({"m1", kDesertResultMail, battle, "", MailBody(DesertObj(2))}));
  events = d_.Events();
  ASSERT_EQ(events.results.size(), 2u);
  // Two rows instead of five, and below no alliances: what the history had added to m1 is gone
  // until the history is read again. The second result is untouched, so the count stays at two.
  EXPECT_EQ(events.results[1].rows.size(), 2u);
  EXPECT_TRUE(events.results[1].alliances.empty());
}

// Covers the two sources of canyon results: a mail, whose rows are reduced to known members, and
// the history, where the observer's side must be found by the alliance tag.
TEST_F(BoardIngest, CanyonMailAndHistory) {
  // This decoder has no alliance id, but its login identity carries the tag ABC. It also keeps the
  // history result apart from the mail result in d_.
  Decoder tagged(&out_, "7001", "");
  tagged.SetLoginIdentity(Identity{"", "", "", "", "", "ABC"});
  // The member list has to be there before the mail, since the rows are checked against it while
  // the mail is read.
  Send("al.rank", MemberListReply("ally", {Member(1, "Ann", 1), Member(2, "Bo", 1)}));
  json obj = {{"isWin", 1},
              {"ranks", {{{"name", "Ann"}, {"uid", 1}, {"score", 50}}, {{"name", "Bo"}, {"uid", 2}, {"score", 80}},
                         {{"name", "Zed"}, {"uid", 9}, {"score", 80}}}}};
  Send("push.mail", PushMail({"c1", kCanyonResultMail, 1780000000, "", MailBody(obj)}));
  auto results = d_.Events().results;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].rows.size(), 2u);
  // Ranks are given over all three players before Zed, who is no member, is removed. Ann with 50
  // stands behind two scores of 80 and stays 3, although only two rows are left; the rows keep the
  // order of the mail.
  EXPECT_EQ(results[0].rows[0].rank, 3);
  EXPECT_EQ(results[0].rows[1].rank, 1);
  EXPECT_EQ(results[0].won, std::optional<bool>(true));

  CanyonBattle entry;
  entry.create_time = 1780000000;  // seconds, no battleTime
  entry.is_win = 0;
  // The tag is written "[abc]" on purpose: brackets and case must not keep it from matching ABC.
  // That alliance is on side 2, which gives task force B.
  entry.alliances = {{"DEF", "Delta", "d1", 13, 5, 1, 1}, {"[abc]", "Alpha", "a1", 12, 9, 2, 2}};
  entry.mvp_uid = 2;
  entry.mvp_name = "Bo";
  // The second entry is left at its defaults and so has neither a battle time nor a creation time,
  // and no id or date could be built for it.
  auto decoded = sfs::DecodeObject(CanyonHistoryReply({entry, CanyonBattle{}}).Build());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(tagged.Handle("quarantine.battle.history.list", *decoded));
  results = tagged.Events().results;
  ASSERT_EQ(results.size(), 1u) << "an entry without a time is skipped";
  // The creation time stands in for the missing battle time and is raised from seconds to
  // milliseconds: 1780000000 becomes 1780000000000.
  EXPECT_EQ(results[0].mail_uid, "canyon-hist-1780000000000");
  EXPECT_EQ(results[0].sent_at, 1780000000000);
  EXPECT_EQ(results[0].task_force, "B") << "the side matching the observer's tag";
  EXPECT_EQ(results[0].won, std::optional<bool>(false));
  ASSERT_EQ(results[0].rows.size(), 1u);
  // The entry has no score table, so its single row is made from the MVP: rank 1, the uid as text,
  // and a score of 0.
  EXPECT_EQ(results[0].rows[0], (EventScoreRow{1, "2", "Bo", 0, true, 0, 0, 0}));
  EXPECT_EQ(results[0].alliances[1].role, 2);
}

// The league snapshot is put together from three commands, each of which fills its own part: the
// weeks, the standings and the opponent.
TEST_F(BoardIngest, League) {
  Send("al.battle.all.week.vs.info",
       LeagueOverviewReply(
           3, {{{.abbr = "ABC", .name = "Alpha", .server = 12, .score = 100, .days_won = 2, .win_score = 300},
                {.abbr = "DEF"}}}));
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(4, {{{.abbr = "GHI"}}}));
  // Week 3 arrives again after week 4. It must take its old place instead of being added at the
  // end, so two weeks remain.
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(3, {{{.abbr = "XYZ"}}}));
  // The only alliance of week 5 has no tag, so no pairing is left and the week is not stored at
  // all.
  Send("al.battle.all.week.vs.info", LeagueOverviewReply(5, {{{.abbr = ""}}}));
  LeagueSnapshot league = d_.League();
  ASSERT_EQ(league.weeks.size(), 2u);
  EXPECT_EQ(league.weeks[0].week, 3);
  EXPECT_EQ(league.weeks[0].pairings[0][0].abbr, "XYZ") << "replaced in place";
  EXPECT_EQ(league.weeks[1].week, 4);

  Send("get.alliance.duel.group.info",
       LeagueStandingsReply(
           "g7",
           {{.abbr = "ABC", .name = "Alpha", .server = 12, .position = 1, .round_result = "1;0;;2;1"}, {.abbr = ""}}));
  league = d_.League();
  EXPECT_EQ(league.standings.group, "g7");
  ASSERT_EQ(league.standings.rows.size(), 1u);
  // The result text splits into five parts, "1", "0", "", "2" and "1". 1 becomes W and 0 becomes
  // L; the empty part keeps its place as an empty result, while the 2 is dropped, so four results
  // remain.
  EXPECT_EQ(league.standings.rows[0].results, (std::vector<std::string>{"W", "L", "", "W"}));

  Send("get.al.info", ObjectBuilder().Put("abbr", "DEF").Put("name", "Delta"));
  EXPECT_FALSE(d_.League().opponent.has_value()) << "no power and no members: not an alliance profile";
  Advance(std::chrono::hours(2));
  Send("get.al.info", AllianceInfoReply("DEF", "Delta", 13, 5000, 40));
  league = d_.League();
  ASSERT_TRUE(league.opponent.has_value());
  // The time is that of the accepted profile, two hours after the start; the refused reply before
  // it left no opponent behind.
  EXPECT_EQ(*league.opponent, (LeagueOpponent{"DEF", "Delta", 13, 5000, 40, kStart.Add(std::chrono::hours(2))}));
  EXPECT_EQ(league.updated_at, kStart.Add(std::chrono::hours(2)));
}

// Trains are kept once per owner, and both the list reply and the train mail write to the same
// store. The entry without an owner uid is skipped, as there is nothing to keep it under.
TEST_F(BoardIngest, Trains) {
  Send("alliance.train.info", TrainInfoReply({{.owner_uid = 8001,
                                               .owner_name = "Ann",
                                               .buy_flag = 1,
                                               .send_time = 1780000000,
                                               .vip_uid = 8002,
                                               .vip_name = "Vip",
                                               .vip_type = 2},
                                              {.owner_name = "Nobody"},
                                              {.owner_uid = 8003, .owner_name = "Cy"}}));
  ASSERT_EQ(d_.Trains().trains.size(), 2u);
  EXPECT_EQ(d_.Trains().trains[0], (TrainSeen{"8001", "Ann", 1, 1780000000, "8002", "Vip", 2}));

  // The mail itself was sent at time 1, while its body names the train's send time. The value from
  // the body must be the one stored.
  Send("push.mail", PushMail({"t", kTrainMail, 1, "", TrainMailBody(8001, "Ann", 1780009999)}));
  auto trains = d_.Trains().trains;
  ASSERT_EQ(trains.size(), 2u);
  EXPECT_EQ(trains[0].owner_uid, "8003");
  EXPECT_EQ(trains[1].send_time, 1780009999) << "the owner's train moves to the end with the new values";

  // An empty list removes nothing, so trains seen earlier stay.
  Send("alliance.train.info", TrainInfoReply({}));
  EXPECT_EQ(d_.Trains().trains.size(), 2u);
}

// Own trucks and the board are separate lists, and the command decides which one a truck goes to.
// Empty lists leave both as they are, while the daily counters are overwritten whenever they are
// present, even with 0.
TEST_F(BoardIngest, Trucks) {
  Truck mine{.uuid = "u1",
             .owner_uid = 7001,
             .owner_name = "Me",
             .abbr = "ABC",
             .alliance_id = "ALLY",
             .server = 12,
             .level = 5,
             .type = 1,
             .send_time = 100,
             .arrive_time = 200,
             .completeness = 50};
  Truck other{.uuid = "u2",
              .owner_uid = 8001,
              .abbr = "DEF",
              .alliance_id = "d1",
              .server = 13,
              .level = 4,
              .buy_flag = 1,
              .type = 2,
              .send_time = 110,
              .arrive_time = 210,
              .completeness = 60};
  Truck no_owner{.uuid = "u3", .owner_name = "X"};
  Send("train.list", TruckBoardReply({other, no_owner}));
  TrucksSnapshot trucks = d_.Trucks();
  ASSERT_EQ(trucks.board.size(), 1u);
  // The truck came without an owner name, so a general one is filled in; a missing owner uid, as
  // in u3, drops the truck instead.
  EXPECT_EQ(trucks.board[0].owner_name, "Player");
  EXPECT_FALSE(trucks.board[0].own);

  // The second truck belongs to player 8001, but it is stored with the own trucks because of the
  // reply it came in.
  Send("train.data", OwnTrucksReply({mine, other}, 2, 1));
  trucks = d_.Trucks();
  ASSERT_EQ(trucks.own.size(), 2u);
  // The alliance id is stored in lower case; the reply had "ALLY".
  EXPECT_EQ(trucks.own[0].alliance_id, "ally");
  EXPECT_TRUE(trucks.own[0].own);
  EXPECT_EQ(trucks.board.size(), 1u);

  // The -1 makes the builder leave the rob counter out, which is how the next checks tell an
  // absent counter from a counter of 0.
  Send("push.train.data", OwnTrucksReply({}, 3, -1));
  trucks = d_.Trucks();
  EXPECT_EQ(trucks.own.size(), 2u) << "an empty list keeps the own trucks";
  EXPECT_EQ(trucks.daily_send, 3);
  EXPECT_EQ(trucks.daily_rob, 1) << "an absent counter stays";
  Send("train.data", OwnTrucksReply({}, 0, 0));
  EXPECT_EQ(d_.Trucks().daily_send, 0) << "a present 0 resets";

  mine.completeness = 90;
  Send("train.send", TruckSendReply(mine, 4));
  trucks = d_.Trucks();
  // The empty replies in between, with counters and without trucks, have not removed anything, so
  // the sent truck replaces u1 and the count stays at two.
  ASSERT_EQ(trucks.own.size(), 2u);
  EXPECT_EQ(trucks.own[1].uuid, "u1") << "same uuid: replaced and moved to the end";
  EXPECT_EQ(trucks.own[1].completeness, 90);
  EXPECT_EQ(trucks.daily_send, 4);

  Send("train.list", TruckBoardReply({}));
  EXPECT_EQ(d_.Trucks().board.size(), 1u);
}

// Follows the observer's own values from init and then from two pushes, each of which changes one
// value and names itself as the source. The decoder starts without ids, so that it must learn them
// from init.
TEST_F(BoardIngest, VirusOfTheObserver) {
  Decoder fresh(&out_, "", "");
  // Does what Send does, but for the decoder of this test, since Send is tied to d_.
  auto handle = [&fresh](std::string_view command, const ObjectBuilder& b) {
    auto o = sfs::DecodeObject(b.Build());
    ASSERT_TRUE(o);
    ASSERT_TRUE(fresh.Handle(command, *o));
  };
  handle("init", InitReply({.uid = "7001", .name = "Me", .brightness = -1}));
  EXPECT_EQ(fresh.Virus(), VirusSnapshot{});
  EXPECT_EQ(fresh.Identity().uid, "") << "nothing usable: not even the account id";

  // A brightness of 0 is a real value here, in contrast to the -1 of the first init. With
  // something usable in the reply, the identity is taken over too.
  handle("init", InitReply({.uid = "7001", .name = "Me", .virus_resistance = 5000, .lab_level = 20, .brightness = 0}));
  VirusSnapshot v = fresh.Virus();
  EXPECT_EQ(v, (VirusSnapshot{"7001", 5000, 20, 0, "init", kStart}));
  EXPECT_EQ(fresh.Identity().uid, "7001");
  EXPECT_EQ(fresh.Identity().name, "Me");

  // The value comes as text with blanks around it and a fraction. It is trimmed and cut, not
  // rounded: 5200.7 gives 5200, where rounding would give 5201.
  handle("push.batch.effect.change", ObjectBuilder().Put("41001", " 5200.7 "));
  EXPECT_EQ(fresh.Virus().virus_resistance, 5200);
  EXPECT_EQ(fresh.Virus().source, "push.batch.effect.change");
  // A resistance of 0 in a push is no new value, so the 5200 stays.
  handle("push.batch.effect.change", EffectChangePush(0));
  EXPECT_EQ(fresh.Virus().virus_resistance, 5200);

  handle("push.light.house.simple.info", LighthousePush("9999", 7));
  EXPECT_EQ(fresh.Virus().brightness_level, 0) << "another player's lighthouse";
  // A push that names no player is taken to be about the observer.
  handle("push.light.house.simple.info", LighthousePush("", 6));
  EXPECT_EQ(fresh.Virus().brightness_level, 6);
  EXPECT_EQ(fresh.Virus().source, "push.light.house.simple.info");
}

// A rally leader's virus resistance needs two messages: the team information has the value and the
// team id, the march has the team id and the leader. They can come in either order, so the decoder
// has to remember whichever came first.
TEST_F(BoardIngest, RallyLeaderVirusInEitherOrder) {
  // Team information first: pending until the leader's march is written.
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5200));
  EXPECT_TRUE(d_.InitiatorVirus().empty());
  Advance(std::chrono::hours(1));
  Send("push.alliance.march.create", RallyLeaderPush("T1", "8001", "Lead", "ally"));
  auto leaders = d_.InitiatorVirus();
  ASSERT_EQ(leaders.size(), 1u);
  // The time is that of the march, one hour after the team information, because only then could
  // the value be tied to a leader. The source still names the command that brought the value.
  EXPECT_EQ(leaders[0], (InitiatorVirusSnapshot{"8001", "Lead", 5200, "T1", "get.battle.team.info",
                                                kStart.Add(std::chrono::hours(1))}));

  // The leader's march first, then the team information: at once.
  Send("push.alliance.march.create", RallyLeaderPush("T2", "8002", "Other", "ally"));
  Advance(std::chrono::hours(1));
  Send("get.battle.team.info", BattleTeamInfoReply("T2", 4100));
  leaders = d_.InitiatorVirus();
  ASSERT_EQ(leaders.size(), 2u);
  EXPECT_EQ(leaders[0].uid, "8002") << "newest first";
  EXPECT_EQ(leaders[0].virus_resistance, 4100);

  // The same value on the same rally refreshes the time; a new value replaces.
  Advance(std::chrono::hours(1));
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5200));
  leaders = d_.InitiatorVirus();
  EXPECT_EQ(leaders[0].uid, "8001");
  // Three hours have passed in all. The repeated value moves T1 ahead of T2, as the newest entry
  // comes first.
  EXPECT_EQ(leaders[0].updated_at, kStart.Add(std::chrono::hours(3)));
  Send("get.battle.team.info", BattleTeamInfoReply("T1", 5300));
  EXPECT_EQ(d_.InitiatorVirus()[0].virus_resistance, 5300);

  // Neither team id "0" nor a resistance of 0 makes an entry, so the two leaders remain the only
  // ones.
  Send("get.battle.team.info", BattleTeamInfoReply("0", 5300));
  Send("get.battle.team.info", BattleTeamInfoReply("T9", 0));
  EXPECT_EQ(d_.InitiatorVirus().size(), 2u);
}

// Every command of the dispatch table once, while another task reads every snapshot: each
// board ends up filled, and nothing deadlocks or trips the sanitizers.
TEST_F(BoardIngest, WholeOfficerSession) {
  // The session is planned around the clock's start time, so the ages and days of its messages fit
  // what the decoder sees as now.
  Officer plan;
  plan.start_seconds = kStart.UnixSeconds();
  // Starts without uid or alliance, as after a fresh start, and has to learn the uid from the
  // messages themselves.
  Decoder session(&out_, "", "");
  std::atomic<bool> done{false};
  // Reads the boards over and over while this thread feeds messages, so a board changed without
  // the lock or a wrong lock order has a chance to show. The JSON is built only to touch each
  // field that is written out.
  std::thread reader([&session, &done] {
    while (!done.load()) {
      std::string all = ToJson(session.MemberList()) + ToJson(session.DonationWeeks()) + ToJson(session.VsDays()) +
                        ToJson(session.AlliancePower()) + ToJson(session.Skyshark()) + ToJson(session.Canyon()) +
                        ToJson(session.Desert()) + ToJson(session.Events()) + ToJson(session.League()) +
                        ToJson(session.Trains()) + ToJson(session.Trucks()) + ToJson(session.Virus());
      for (const auto& leader : session.InitiatorVirus()) all += ToJson(leader);
      ASSERT_FALSE(all.empty());
    }
  });
  std::set<std::string> commands;
  // The messages are handled in the order of the session, which the checks on the events below
  // depend on.
  for (const SessionMessage& m : OfficerSession(plan)) {
    auto decoded = sfs::DecodeObject(m.params.Build());
    ASSERT_TRUE(decoded) << m.command;
    EXPECT_TRUE(session.Handle(m.command, *decoded)) << m.command;
    commands.insert(m.command);
  }
  // Must come before join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  // Checks the session itself, not the decoder: if a command were taken out of OfficerSession, the
  // loop above would still pass and the command would go untested.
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

  EXPECT_EQ(session.Identity().uid, "7001");
  EXPECT_GE(session.Count(), 3);
  EXPECT_EQ(session.MemberList().rows.size(), 3u);
  EXPECT_EQ(session.DonationWeeks().size(), 1u);
  EXPECT_EQ(session.VsDays().size(), 2u);
  EXPECT_EQ(session.AlliancePower().source, "rank.get");
  EXPECT_EQ(session.Skyshark().rows.size(), 2u);
  EXPECT_EQ(session.Canyon().participants.size(), 1u);
  EXPECT_FALSE(session.Canyon().battle_day.empty());
  EXPECT_EQ(session.Desert().participants.size(), 2u);
  EXPECT_EQ(session.Desert().slots.size(), 2u);
  EXPECT_EQ(session.League().weeks.size(), 1u);
  EXPECT_TRUE(session.League().opponent.has_value());
  EXPECT_EQ(session.Trains().trains.size(), 2u);
  EXPECT_EQ(session.Trucks().own.size(), 2u);
  EXPECT_EQ(session.Trucks().daily_rob, 1);
  EXPECT_EQ(session.Virus().virus_resistance, 5300);
  EXPECT_EQ(session.Virus().brightness_level, 4);
  ASSERT_EQ(session.InitiatorVirus().size(), 1u);
  EXPECT_EQ(session.InitiatorVirus()[0].uid, "8001");

  // The desert history came before the mail of the same battle: a mail replaces by its own
  // id only, so both stay until the store merges them.
  EventsSnapshot events = session.Events();
  std::set<std::string> ids;
  for (const EventResult& r : events.results) ids.insert(r.mail_uid);
  // The history ids contain the battle time in milliseconds: the desert battle was seven days
  // before the start and the canyon battle three.
  const int64_t week_ago_ms = (plan.start_seconds - 7 * 86400) * 1000;
  EXPECT_EQ(ids, (std::set<std::string>{"mail-desert", "mail-canyon", "mail-zombie", "mail-exercise",
                                        "desert-hist-" + std::to_string(week_ago_ms),
                                        "canyon-hist-" + std::to_string((plan.start_seconds - 3 * 86400) * 1000)}));
  // Six results go in and five come out, because the desert mail and the desert history record are
  // the same battle. The 30 days are well beyond the age of that battle, which is seven days.
  EventsSnapshot merged = MergeEventSnapshots({}, std::chrono::hours(24 * 30), events, kStart);
  ASSERT_EQ(merged.results.size(), 5u);
  // Results are ordered newest first, so the battle of a week ago is the last one. As in
  // MailsAndHistoryMerge, the merged result goes by the id of the mail.
  const EventResult& desert = merged.results.back();
  EXPECT_EQ(desert.mail_uid, "mail-desert");
  EXPECT_EQ(desert.rows.size(), 2u);
  EXPECT_EQ(desert.alliances.size(), 2u);
}

// Sends one object with wrongly typed values under each command of the session. A value of the
// wrong type has to count as missing, so no list may gain a row and no command may fail.
TEST_F(BoardIngest, MistypedValuesFillNoRows) {
  Officer plan;
  auto mistyped = sfs::DecodeObject(MistypedBoardParams().Build());
  ASSERT_TRUE(mistyped);
  Decoder fresh(&out_, "7001", "ally");
  // Only the command names of the session are used, so the plan can keep its defaults. Handle must
  // still return true, because the commands are known even if nothing in them can be read.
  for (const SessionMessage& m : OfficerSession(plan)) EXPECT_TRUE(fresh.Handle(m.command, *mistyped)) << m.command;
  EXPECT_EQ(ToJson(fresh.MemberList()), ToJson(MemberListSnapshot{}));
  EXPECT_TRUE(fresh.DonationWeeks().empty());
  EXPECT_TRUE(fresh.VsDays().empty());
  // Compared as a whole with an empty board, so that a reply without usable rows cannot even leave
  // its source behind. For the canyon and the league the checks cover the lists alone.
  EXPECT_EQ(fresh.AlliancePower(), AlliancePowerBoard{});
  EXPECT_EQ(fresh.Skyshark(), SkysharkBoard{});
  EXPECT_TRUE(fresh.Canyon().participants.empty());
  EXPECT_TRUE(fresh.Canyon().slots.empty());
  EXPECT_TRUE(fresh.Events().results.empty());
  EXPECT_TRUE(fresh.League().weeks.empty());
  EXPECT_TRUE(fresh.League().standings.rows.empty());
  EXPECT_EQ(fresh.Trains(), TrainsSnapshot{});
  EXPECT_TRUE(fresh.Trucks().own.empty());
  EXPECT_TRUE(fresh.Trucks().board.empty());
  EXPECT_EQ(fresh.Virus().virus_resistance, 0);
  EXPECT_EQ(fresh.Virus().lab_level, 0);
  EXPECT_TRUE(fresh.InitiatorVirus().empty());
}

}  // namespace
}  // namespace ostvald::observe

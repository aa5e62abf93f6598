// JSON forms of the board and activity snapshots: keys, order, omit rules, always-written
// times, null rows, and reading the stored blobs back.
#include <gtest/gtest.h>

#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "observe/virus.h"

namespace ostvald::observe {
namespace {

// The half second is there so that a lost fraction shows: it must be written as .5Z, without
// padding zeros, and come back equal in the round trips.
const base::Time kT = base::Time::FromUnix(1781596800, 500000000);  // 2026-06-16T08:00:00.5Z

// Default-constructed snapshots stand for boards that no message has filled. Their lists are
// written as null, not as [], so a client can tell "never seen" from "seen and empty". Trucks and
// virus leave out all but the time, while the desert snapshot writes its zeros, empty day and
// false flag in full.
TEST(BoardJson, NeverIngestedSnapshotsHaveNullRowsAndTheZeroTime) {
  const std::string zero = "\"updatedAt\":\"0001-01-01T00:00:00Z\"";
  EXPECT_EQ(ToJson(MemberListSnapshot{}), "{\"rows\":null," + zero + "}");
  EXPECT_EQ(ToJson(AlliancePowerBoard{}), "{\"serverId\":0,\"rows\":null," + zero + "}");
  EXPECT_EQ(ToJson(SkysharkBoard{}), "{\"rows\":null," + zero + "}");
  EXPECT_EQ(ToJson(EventsSnapshot{}), "{\"results\":null," + zero + "}");
  EXPECT_EQ(ToJson(TrainsSnapshot{}), "{\"trains\":null," + zero + "}");
  EXPECT_EQ(ToJson(TrucksSnapshot{}), "{" + zero + "}");
  EXPECT_EQ(ToJson(VirusSnapshot{}), "{" + zero + "}");
  // Two times appear because the standings carry their own updatedAt inside the league's; weeks
  // and opponent are left out while unset.
  EXPECT_EQ(ToJson(LeagueSnapshot{}), "{\"standings\":{\"rows\":null," + zero + "}," + zero + "}");
  EXPECT_EQ(ToJson(DesertSnapshot{}),
            "{\"configId\":0,\"battleDay\":\"\",\"season\":0,\"stopSignUpAt\":\"0001-01-01T00:00:00Z\","
            "\"teamAPeriod\":0,\"teamBPeriod\":0,\"teamAOpenAt\":\"0001-01-01T00:00:00Z\","
            "\"teamBOpenAt\":\"0001-01-01T00:00:00Z\",\"hadTeam2\":false," + zero + "}");
}

TEST(BoardJson, KeysOrderAndOmitRules) {
  // Both donation counts are written even at zero, as weeklyDonation shows; the other numbers
  // vanish at zero. Below, the rank is set before the power, yet power is written first: the
  // writer fixes the key order, not the order of assignment.
  MemberStatsRow member{"42", "Ann", 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ToJson(member), R"({"uid":"42","name":"Ann","dailyDonation":5,"weeklyDonation":0})");
  member.alliance_rank = 4;
  member.power = 9;
  EXPECT_EQ(ToJson(member),
            R"({"uid":"42","name":"Ann","dailyDonation":5,"weeklyDonation":0,"power":9,"allianceRank":4})");

  // A slot's ready time is written even though its key is an omit key.
  CanyonTimeSlot slot{2, kT, kT, {}};
  EXPECT_EQ(ToJson(slot), R"({"period":2,"startAt":"2026-06-16T08:00:00.5Z","endAt":"2026-06-16T08:00:00.5Z",)"
                          R"("readyAt":"0001-01-01T00:00:00Z"})");

  // serverId, apply, group and state are left at zero here and must still appear in the text.
  DesertParticipant p;
  p.uid = "7";
  p.name = "Bo";
  p.choose_time_list = {1, 3};
  p.commander = true;
  p.army_power = 11;
  p.hero_power = 12;
  EXPECT_EQ(ToJson(p), R"({"uid":"7","name":"Bo","serverId":0,"apply":0,"group":0,"state":0,"chooseTimeList":[1,3],)"
                       R"("commander":true,"armyPower":11,"heroPower":12})");

  // Rows that were never filled are null here too, and the text has no "won" key until the field
  // is given a value.
  EventResult r;
  r.mail_uid = "m1";
  r.kind = "desert_storm";
  r.sent_at = 1700000000;
  EXPECT_EQ(ToJson(r), R"({"mailUid":"m1","kind":"desert_storm","sentAt":1700000000,"rows":null,)"
                       R"("updatedAt":"0001-01-01T00:00:00Z"})");
  r.won = false;  // known false is written, unknown is left out
  EXPECT_NE(ToJson(r).find(R"("won":false)"), std::string::npos);

  // The empty name and the two zeros are omitted, but the empty string inside results must stay:
  // dropping it would move "L" from the third round to the second.
  LeagueStanding standing{"ABC", "", 0, 0, {"W", "", "L"}};
  EXPECT_EQ(ToJson(standing), R"({"abbr":"ABC","results":["W","","L"]})");

  TrucksSnapshot trucks;
  trucks.daily_send = 3;
  EXPECT_EQ(ToJson(trucks), R"({"dailySendCount":3,"updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(BoardJson, IntegerKeyedMapsAreObjectsKeyedByDecimalText) {
  DonationWeekMap weeks;
  // The reference points at the entry that operator[] has just created, so the assignments below
  // fill the map itself.
  DonationWeekSnapshot& week = weeks["2026-06-15"];
  week.monday = "2026-06-15";
  // The weekday is held twice, as the integer map key 2 and in the entry's own first field. JSON
  // keys must be strings, so the key becomes "2" while the field stays a number.
  week.days[2] = {2, {{"1", "A", 3, 4, 0, 0, 0, 0, 0, 0}}, kT};
  EXPECT_EQ(ToJson(weeks), R"({"2026-06-15":{"monday":"2026-06-15","days":{"2":{"weekday":2,"rows":[)"
                           R"({"uid":"1","name":"A","dailyDonation":3,"weeklyDonation":4}],)"
                           R"("updatedAt":"2026-06-16T08:00:00.5Z"}}}})");

  VsDayMap days;
  days[7] = {7, {}, kT};
  days[10] = {10, {}, kT};  // keys sort byte-wise: "10" before "7"
  // Twelve characters reach just past the first inner key, which is enough to see which entry
  // comes first. By number 7 would lead; by text it is "10".
  EXPECT_EQ(ToJson(days).substr(0, 12), R"({"10":{"day")");
}

// Parses into a fresh T, so a field that is not written or not read back shows up as a difference,
// but only if the value tested differs from the default. Give new fields non-default values in the
// cases below. A failed ASSERT leaves this helper only; the calling test goes on with its next
// case.
template <typename T>
void ExpectRoundTrip(const T& value) {
  const std::string text = ToJson(value);
  T back{};
  ASSERT_TRUE(ParseJson(text, &back)) << text;
  EXPECT_EQ(back, value) << text;
}

// The numbers within a row mostly differ from each other, so that two swapped fields break the
// comparison as well as a dropped one.
TEST(BoardJson, SnapshotsReadBackAsWritten) {
  ExpectRoundTrip(MemberListSnapshot{"abc", {{"1", "A", 1, 2, 3, 4, 5, 1, 6, 7}}, kT});
  DonationWeekMap weeks;
  // From the outside in: the week's Monday, then its map of days, where key 1 leads to an entry
  // that repeats the 1 and holds the rows and the time.
  weeks["2026-06-15"] = {"2026-06-15", {{1, {1, {{"1", "A", 1, 2, 0, 0, 0, 0, 0, 0}}, kT}}}};
  ExpectRoundTrip(weeks);
  VsWeekMap vs_weeks;
  vs_weeks["2026-06-15"] = {"2026-06-15", {{3, {3, {{"1", "A", "T", "Al", "9", 77}}, kT}}}};
  ExpectRoundTrip(vs_weeks);
  ExpectRoundTrip(VsDayMap{{7, {7, {{"1", "A", "", "", "", 5}}, kT}}});
  ExpectRoundTrip(AlliancePowerBoard{12, "rank.get", {{2, "ABC", "Alpha", 100, 5, 50, 12}}, kT});
  ExpectRoundTrip(SkysharkBoard{{{1, "9", "Zed", 1000, true}}, kT});

  CanyonSnapshot canyon;
  canyon.config_id = 3;
  canyon.battle_day = "2026-06-15";
  canyon.stage_end_at = kT;
  canyon.matchups = {{2, 1, 7, 8, true, 1, {{"ABC", "a1", "Alpha", "i", 12, 1}}}};
  canyon.slots = {{2, kT, kT, {}}};
  canyon.participants = {{"5", "P", 1, 1, 2, 0, {1, 2}, 30, 1000, 900}};
  canyon.updated_at = kT;
  ExpectRoundTrip(canyon);

  DesertSnapshot desert;
  desert.had_team2 = true;
  desert.team_a_open_at = kT;
  desert.slots = {{1, kT, kT}};
  desert.participants = {{"5", "P", 1, 1, 2, 0, {}, true, 30, 1000, 800, 900}};
  ExpectRoundTrip(desert);

  // The value 1700000000000 does not fit in 32 bits, so a reader that narrows it fails here.
  EventResult r{"m1", "canyon_storm", 1700000000000, {{1, "5", "P", 10, true, 1, 2, 3}}, 4, 5, true,
                {{"ABC", "Alpha", 12, 100, 1}}, {{"killScoreMvp", "5", "P", 9}}, "B", 2, 7, kT};
  ExpectRoundTrip(EventsSnapshot{{r}, kT});

  LeagueSnapshot league;
  league.weeks = {{3, {{{"ABC", "Alpha", 12, 100, 2, 300}, {"DEF", "", 0, 0, 0, 0}}}, kT}};
  league.standings = {"g1", {{"ABC", "Alpha", 12, 1, {"W", "L", ""}}}, kT};
  league.opponent = LeagueOpponent{"DEF", "Delta", 13, 1000, 40, kT};
  league.updated_at = kT;
  ExpectRoundTrip(league);

  ExpectRoundTrip(TrainsSnapshot{{{"1", "A", 1, 1700000000, "2", "B", 3}}, kT});
  TruckSeen truck{"u", "1", "A", "ABC", "a1", 12, 5, 1, 2, 100, 200, 50, true};
  ExpectRoundTrip(TrucksSnapshot{{truck}, {truck}, 2, 1, kT});
  ExpectRoundTrip(VirusSnapshot{"1", 5200, 30, 4, "init", kT});
  ExpectRoundTrip(InitiatorVirusSnapshot{"1", "A", 5200, "t1", "get.battle.team.info", kT});
}

TEST(BoardJson, ReadersIgnoreUnknownKeysAndRefuseNonObjects) {
  MemberListSnapshot m;
  // One text holds four oddities: an unknown key at the top, an unknown key in a row, a row that
  // is the number 7, and a time that does not parse. The read still succeeds; the 7 is dropped,
  // which leaves one row, and the time becomes zero.
  ASSERT_TRUE(ParseJson(R"({"extra":[1,2],"rows":[{"uid":"1","name":"A","future":true},7],"updatedAt":"bad"})", &m));
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0].name, "A");
  EXPECT_TRUE(m.updated_at.IsZero());

  // m still holds the row from the read above, which is what lets the last check tell an untouched
  // destination from a cleared one.
  EXPECT_FALSE(ParseJson("[1]", &m));
  EXPECT_FALSE(ParseJson("{", &m));
  EXPECT_EQ(m.rows.size(), 1u) << "a failed read leaves the destination untouched";
}

TEST(LeagueHelpers, RoundResultsAndSplitting) {
  // Five fields give four results, so a result's index need not be its field's index: the last 1
  // is the fifth field and the fourth result.
  EXPECT_EQ(RoundResults("1;0;;2;1"), (std::vector<std::string>{"W", "L", "", "W"}));
  EXPECT_EQ(SplitSemi(";a;;b;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitSemi("").empty());
}

TEST(LeagueHelpers, TrainFromMailObject) {
  // The owner id arrives as a floating-point number and must become the plain digits "1234567890",
  // with no exponent. A vip uid of 0 means no account and turns into empty text, though the vip
  // name and type are kept.
  auto t = TrainFromJson(base::Json::parse(R"({"name":"Ann","ownerId":1.23456789e9,"buyFlag":1,"sendTime":1700000000,)"
                                          R"("vipInfo":{"uid":0,"name":"Vip","vipType":2}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TrainSeen{"1234567890", "Ann", 1, 1700000000, "", "Vip", 2}));
  // An owner id of 0 counts as no owner, and a train without a name is refused as well.
  EXPECT_FALSE(TrainFromJson(base::Json::parse(R"({"name":"Ann","ownerId":0})")));
  EXPECT_FALSE(TrainFromJson(base::Json::parse(R"({"ownerId":5})")));
}

TEST(VirusHelpers, InitiatorEntriesRefreshOrReplace) {
  std::map<std::string, InitiatorVirusSnapshot> entries;
  const base::Time t1 = base::Time::FromUnix(1000), t2 = base::Time::FromUnix(2000);
  StoreInitiatorVirusInto(&entries, "1", "Ann", 5200, "T", "get.battle.team.info", t1);
  // With the same value and team this is a refresh: the time moves to t2 and the empty name does
  // not erase "Ann".
  StoreInitiatorVirusInto(&entries, "1", "", 5200, "T", "get.battle.team.info", t2);
  EXPECT_EQ(entries["1"], (InitiatorVirusSnapshot{"1", "Ann", 5200, "T", "get.battle.team.info", t2}));
  // A changed value, 5300 for 5200, replaces the whole entry. The old name goes with it, and the
  // time is taken as given even though t1 is earlier than t2.
  StoreInitiatorVirusInto(&entries, "1", "", 5300, "T", "get.battle.team.info", t1);
  EXPECT_EQ(entries["1"], (InitiatorVirusSnapshot{"1", "", 5300, "T", "get.battle.team.info", t1}));
  // An empty uid or a zero value stores nothing, so the size stays at 1.
  StoreInitiatorVirusInto(&entries, "", "X", 5300, "T", "s", t1);
  StoreInitiatorVirusInto(&entries, "2", "X", 0, "T", "s", t1);
  EXPECT_EQ(entries.size(), 1u);

  // The map itself would list 0a, 0b, 1. Since 0b alone has the later time t2, it must move to the
  // front, while 0a and 1 tie at t1 and fall back to uid order.
  StoreInitiatorVirusInto(&entries, "0b", "B", 1, "U", "s", t2);
  StoreInitiatorVirusInto(&entries, "0a", "A", 1, "U", "s", t1);
  auto ordered = OrderedInitiatorVirus(entries);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].uid, "0b");  // newest first
  EXPECT_EQ(ordered[1].uid, "0a");  // equal times by uid
  EXPECT_EQ(ordered[2].uid, "1");
}

}  // namespace
}  // namespace ostvald::observe

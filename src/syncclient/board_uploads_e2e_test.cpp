// The board and activity uploads against the stand-in service over real HTTPS.
#include "syncclient/board_uploads.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/sha256.h"
#include "base/time.h"
#include "support/fake_clock.h"
#include "support/standin_fixture.h"

namespace ostvald::syncclient {
namespace {

using base::Context;
using base::Json;
using base::Time;

// Compared with a complete list of names, this catches an unexpected key as well as a missing one.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class BoardUploadTest : public StandinTest {
 protected:
  // The base fixture is set up first, then the service is started, and only then is the sign-in
  // made that yields the token.
  void SetUp() override {
    StandinTest::SetUp();
    StartService();
    token_ = SignIn().access_token;
  }
  // The one body the service received on the path, parsed, and its text.
  std::string OnlyBody(std::string_view path) {
    const auto sent = service_->Received(path);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. The
    // path in the message tells which endpoint was wrong.
    EXPECT_EQ(sent.size(), 1u) << path;
    // After a failed count the empty object keeps Json::parse in the callers working and avoids
    // reading sent[0] from an empty list.
    return sent.empty() ? "{}" : sent[0].body;
  }
  // Counts over all endpoints, so an upload that went to a wrong path would show up too. Other
  // requests to the service are filtered out.
  size_t UploadsReceived() {
    size_t n = 0;
    for (const auto& r : service_->Received())
      if (standin::IsUploadPath(r.path)) ++n;
    return n;
  }

  std::string token_;
};

// Runs every upload with data that is empty or that looks filled but has nothing to send, and
// expects success with a zero result and no request at all.
TEST_F(BoardUploadTest, EmptyDataIsNotSent) {
  const auto ctx = Context::Background();
  observe::CanyonSnapshot canyon;  // slots but nobody signed up
  canyon.slots = {{1, Time::FromUnix(1780000000), Time::FromUnix(1780003600), Time()}};
  observe::VsDayMap vs_days;  // empty days, and a day outside 1 to 7
  vs_days[1] = {1, {}, Time::FromUnix(1780000000)};
  // This day does have a row. It must not count, since UploadVsDays looks up only 1 to 7, so its
  // row total stays 0.
  vs_days[8] = {8, {{"1", "n", "", "", "", 5}}, Time::FromUnix(1780000000)};
  // Each row fails for one reason: a resistance of exactly 0, a missing uid despite a good value,
  // and a negative resistance. None is kept, so nothing is sent.
  std::vector<observe::InitiatorVirusSnapshot> virus = {{"1001", "Lead", 0, "t-1", "get.battle.team.info", Time()},
                                                        {"", "Nobody", 5200, "t-2", "get.battle.team.info", Time()},
                                                        {"1003", "Low", -4, "t-3", "get.battle.team.info", Time()}};
  observe::LeagueSnapshot league;
  // An update time without weeks, standing rows or opponent must not be enough to send the league.
  league.updated_at = Time::FromUnix(1780000000);
  observe::TrucksSnapshot trucks;
  // A daily count without any truck must not be enough either.
  trucks.daily_send = 3;

  // The lambdas hold references to the locals above, so they must be called within this test. The
  // names serve to tell the calls apart in a failure message.
  const std::vector<std::pair<const char*, std::function<base::Result<UploadResult>()>>> calls = {
      {"canyon", [&] { return UploadCanyon(*client_, ctx, token_, canyon); }},
      {"desert", [&] { return UploadDesert(*client_, ctx, token_, {}); }},
      {"vs days", [&] { return UploadVsDays(*client_, ctx, token_, vs_days); }},
      {"members", [&] { return UploadMemberList(*client_, ctx, token_, {}); }},
      {"donations", [&] { return UploadDonationWeeks(*client_, ctx, token_, {}); }},
      {"league", [&] { return UploadLeague(*client_, ctx, token_, league); }},
      {"trains", [&] { return UploadTrains(*client_, ctx, token_, {}); }},
      {"trucks", [&] { return UploadTrucks(*client_, ctx, token_, trucks); }},
      {"alliance power", [&] { return UploadAlliancePower(*client_, ctx, token_, {}); }},
      {"skyshark", [&] { return UploadSkyshark(*client_, ctx, token_, {}); }},
      {"events", [&] { return UploadEvents(*client_, ctx, token_, {}); }},
      {"virus", [&] { return UploadVirusResistance(*client_, ctx, token_, virus); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto result = call();
    // An unsent upload is a success, so the result can be read on the next line; ASSERT stops the
    // test before that if it is not.
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, UploadResult{});
  }
  // Checked once after all the calls, so a single stray request from any of them fails the test.
  EXPECT_EQ(UploadsReceived(), 0u);
}

// Sends one filled example per endpoint through a table of cases and then checks details of single
// bodies. Canyon and desert are not in the table; they have tests of their own below.
TEST_F(BoardUploadTest, EveryBoardGoesToItsEndpointWithItsBody) {
  const auto ctx = Context::Background();
  const Time at = Time::FromUnix(1780000000);
  // The values are given by position. The expected member-stats text below shows where they land:
  // 10 and 70 are the donations, 12 the kills, 25 the hqLevel, and the last three are rank 4,
  // profession code 2 and level 3.
  observe::MemberStatsRow member{"1001", "Ann", 10, 70, 5000000, 12, 25, 4, 2, 3};
  observe::DonationWeekMap weeks;
  // One row on weekday 2 and two on weekday 3, hence the 3 uploaded items in the table.
  weeks["2026-06-01"] = {"2026-06-01", {{2, {2, {member}, at}}, {3, {3, {member, member}, at}}}};
  observe::VsDayMap vs_days;
  // Day 7 is put in before day 2 so that the check on the order of the sent days means something.
  // The rows add up to 1 + 2 = 3.
  vs_days[7] = {7, {{"1001", "Ann", "OSV", "Seventh", "al-7", 900}}, at};
  vs_days[2] = {2, {{"1001", "Ann", "", "", "", 300}, {"1002", "Bo", "", "", "", 200}}, at};
  observe::LeagueSnapshot league;
  // Only the opponent is set, which is enough to send the league and leaves weeks empty for the
  // null check below.
  league.opponent = observe::LeagueOpponent{"ZZZ", "Other", 12, 900, 50, at};
  observe::TrucksSnapshot trucks;
  // Own trucks without a board: the upload must go out, with board as null.
  trucks.own = {{"u-1", "1001", "Ann", "OSV", "al-7", 1234, 5, 0, 1, 100, 200, 90, true}};
  trucks.daily_send = 2;
  // The second value is the source command. It is distinctive text, so the body can be searched
  // for it later.
  observe::AlliancePowerBoard power{1234, "rank.get", {{1, "OSV", "Seventh", 9000000, 10, 50, 1234}}, at};
  observe::SkysharkBoard skyshark{{{1, "1001", "Ann", 777, true}}, at};
  observe::EventsSnapshot events;
  events.results = {{"m-1", "zombie_siege", 1780000000, {{1, "1001", "Ann", 50, false, 0, 0, 0}}, 3, 9,
                     std::nullopt, {}, {}, "", 0, 0, at}};
  events.updated_at = at;
  observe::TrainsSnapshot trains{{{"1001", "Ann", 1, 1780000000, "", "", 0}}, at};
  // The second row has resistance 0 and must be dropped, which is why the table expects 1 and not
  // 2.
  std::vector<observe::InitiatorVirusSnapshot> virus = {{"1001", "Lead", 5200, "t-1", "get.battle.team.info", at},
                                                        {"1002", "Zero", 0, "t-2", "get.battle.team.info", at}};

  // One row of the table: the end of the endpoint's path, the call, the full set of top-level keys
  // in sorted order, and the expected count.
  struct Case {
    const char* path;
    std::function<base::Result<UploadResult>()> call;
    std::vector<std::string> keys;
    int64_t uploaded;  // as the stand-in counts the body's items
  };
  const std::string m = "/api/companion/v1/";
  const Case cases[] = {
      {"vs-days", [&] { return UploadVsDays(*client_, ctx, token_, vs_days); }, {"batchId", "days"}, 3},
      {"member-stats", [&] { return UploadMemberList(*client_, ctx, token_, {"al-7", {member}, at}); },
       {"allianceId", "batchId", "observedAt", "rows"}, 1},
      {"donation-weeks", [&] { return UploadDonationWeeks(*client_, ctx, token_, weeks); }, {"batchId", "weeks"}, 3},
      {"league", [&] { return UploadLeague(*client_, ctx, token_, league); },
       {"batchId", "observedAt", "opponent", "standings", "weeks"}, 1},
      {"trains", [&] { return UploadTrains(*client_, ctx, token_, trains); }, {"batchId", "observedAt", "trains"}, 1},
      {"trucks", [&] { return UploadTrucks(*client_, ctx, token_, trucks); },
       {"batchId", "board", "dailyRobCount", "dailySendCount", "observedAt", "own"}, 1},
      {"alliance-power", [&] { return UploadAlliancePower(*client_, ctx, token_, power); },
       {"batchId", "observedAt", "rows", "serverId"}, 1},
      {"skyshark", [&] { return UploadSkyshark(*client_, ctx, token_, skyshark); }, {"batchId", "observedAt", "rows"}, 1},
      {"event-results", [&] { return UploadEvents(*client_, ctx, token_, events); },
       {"batchId", "observedAt", "results"}, 1},
      {"virus-resistance", [&] { return UploadVirusResistance(*client_, ctx, token_, virus); }, {"batchId", "rows"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = c.call();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->uploaded, c.uploaded);
    const auto sent = service_->Received(m + c.path);
    // Each case has its own path, so one request per path shows that no call went to another's
    // endpoint or was sent twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authorization, "Bearer " + token_);
    const Json body = Json::parse(sent[0].body);
    EXPECT_EQ(Keys(body), c.keys);
    // The caller gets back the same id that went out in the body.
    EXPECT_EQ(result->batch_id, body["batchId"]);
    // 64 characters is the length of a SHA-256 hash written in hex.
    EXPECT_EQ(body["batchId"].get<std::string>().size(), 64u);
  }

  // The bodies that are maps come out with sorted keys; board records keep their own order.
  EXPECT_EQ(OnlyBody(m + "member-stats").substr(OnlyBody(m + "member-stats").find("\"rows\"")),
            R"("rows":[{"allianceRank":4,"dailyDonation":10,"hqLevel":25,"kills":12,"name":"Ann","power":5000000,)"
            R"("professionCode":2,"professionLevel":3,"uid":"1001","weeklyDonation":70}]})");
  const Json vs = Json::parse(OnlyBody(m + "vs-days"));
  ASSERT_EQ(vs["days"].size(), 2u);
  EXPECT_EQ(vs["days"][0]["day"], 2);  // days in order 1 to 7
  EXPECT_EQ(vs["days"][1]["day"], 7);
  EXPECT_EQ(vs["days"][1]["rows"][0], (Json{{"abbr", "OSV"}, {"aid", "al-7"}, {"alName", "Seventh"},
                                            {"name", "Ann"}, {"score", 900}, {"uid", "1001"}}));
  EXPECT_EQ(vs["days"][1]["observedAt"], "2026-05-28T20:26:40Z");
  const std::string power_body = OnlyBody(m + "alliance-power");
  // Compared as text and not as parsed JSON, because the record's own key order has to survive
  // inside the sorted body.
  EXPECT_THAT(power_body, ::testing::HasSubstr(R"("rows":[)" + observe::ToJson(power.rows[0]) + "]"));
  EXPECT_THAT(power_body, ::testing::Not(::testing::HasSubstr("rank.get")));  // the source stays local
  EXPECT_THAT(OnlyBody(m + "league"), ::testing::HasSubstr(R"("opponent":)" + observe::ToJson(*league.opponent)));
  EXPECT_THAT(OnlyBody(m + "league"), ::testing::HasSubstr(R"("weeks":null)"));
  EXPECT_THAT(OnlyBody(m + "trucks"), ::testing::HasSubstr(R"("board":null,"dailyRobCount":0,"dailySendCount":2,)"));
  const Json kept = Json::parse(OnlyBody(m + "virus-resistance"))["rows"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Keys(kept[0]), (std::vector<std::string>{"name", "observedAt", "source", "teamUuid", "uid",
                                                      "virusResistance"}));
}

// Fixes the complete desert body for a snapshot without a battle day, then tries the last two
// fallbacks of BattleDayForUpload directly.
TEST_F(BoardUploadTest, DesertBattleDayFallsBackToEasternTimeOfTeamA) {
  // The batch id hashes the current time, so the exact body can be predicted only with a fixed
  // clock. This clock reads 2 June at UTC−4 as well, so an expected 1 June can only come from the
  // snapshot.
  testsupport::FakeClock clock(Time::FromUnix(1780394400));  // 2026-06-02T10:00:00Z
  base::ScopedClock scoped(&clock);
  observe::DesertSnapshot desert;
  desert.config_id = 7;
  desert.team_a_open_at = Time::FromUnix(1780367400);  // 2026-06-02T02:30:00Z, 1 June at UTC−4
  // The end time is left unset on purpose, to show that a slot sends the zero time's text where
  // the event sends empty text.
  desert.slots = {{1, Time::FromUnix(1780367400), Time()}};
  desert.participants = {{"1001", "Ann", 1234, 1, 1, 2, {}, true, 30, 5000000, 4000000, 1000000}};
  auto result = UploadDesert(*client_, Context::Background(), token_, desert);
  ASSERT_TRUE(result) << result.error().text();

  const std::string text = OnlyBody("/api/companion/v1/desert");
  // The whole text is compared, which also fixes the key order, the null for no chosen times and
  // the empty text for unset event times. The hash input contains the derived day, not the empty
  // one of the snapshot.
  EXPECT_EQ(text,
            R"({"batchId":")" + base::Sha256Hex(base::AsBytes("desert|2026-06-01|2026-06-02T10:00:00Z")) +
                R"(","event":{"battleDay":"2026-06-01","configId":7,"hadTeam2":false,"observedAt":"",)"
                R"("season":0,"stopSignUpAt":"","teamAOpenAt":"2026-06-02T02:30:00Z","teamAPeriod":0,)"
                R"("teamBOpenAt":"","teamBPeriod":0},)"
                R"("participants":[{"apply":1,"armyPower":4000000,"chooseTimeList":null,"commander":true,)"
                R"("group":1,"heroPower":1000000,"level":30,"name":"Ann","power":5000000,"serverId":1234,)"
                R"("state":2,"uid":"1001"}],)"
                R"("slots":[{"endAt":"0001-01-01T00:00:00Z","period":1,"startAt":"2026-06-02T02:30:00Z"}]})");

  // With nothing set at all, the battle day is today's at UTC−4.
  EXPECT_EQ(BattleDayForUpload(Time(), Time(), Time()), "2026-06-02");
  // The update time comes before the clock: 02:30Z on 2 June is 22:30 on 1 June at UTC−4, although
  // the clock says 2 June.
  EXPECT_EQ(BattleDayForUpload(Time(), Time(), Time::FromUnix(1780367400)), "2026-06-01");
}

TEST_F(BoardUploadTest, CanyonKeepsItsBattleDayAndSendsMatchupRecords) {
  observe::CanyonSnapshot canyon;
  canyon.battle_day = "2026-05-30";
  // This opening would give 2026-06-01 if the day were derived, so the expected 2026-05-30 proves
  // that a given battle day is kept.
  canyon.team_a_open_at = Time::FromUnix(1780367400);
  canyon.matchups = {{2, 1, 0, 0, true, 0, {{"OSV", "al-7", "Seventh", "", 1234, 1}}}};
  canyon.slots = {{2, Time::FromUnix(1780367400), Time::FromUnix(1780371000), Time()}};
  canyon.participants = {{"1001", "Ann", 1234, 1, 2, 0, {1, 2}, 0, 0, 0}};
  canyon.updated_at = Time::FromUnix(1780000000);
  ASSERT_TRUE(UploadCanyon(*client_, Context::Background(), token_, canyon));

  const Json body = Json::parse(OnlyBody("/api/companion/v1/canyon"));
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"batchId", "event", "participants", "slots"}));
  EXPECT_EQ(Keys(body["event"]),
            (std::vector<std::string>{"actId", "battleDay", "configId", "matchups", "observedAt", "season", "stage",
                                      "stageEndAt", "teamAOpenAt", "teamAPeriod", "teamBOpenAt", "teamBPeriod"}));
  EXPECT_EQ(body["event"]["battleDay"], "2026-05-30");
  EXPECT_EQ(body["event"]["observedAt"], "2026-05-28T20:26:40Z");
  // Both sides are parsed, so this compares the content of the matchup record and not its key
  // order.
  EXPECT_EQ(body["event"]["matchups"][0], Json::parse(observe::ToJson(canyon.matchups[0])));
  EXPECT_EQ(body["slots"][0]["readyAt"], "0001-01-01T00:00:00Z");
  // The counterpart of the desert test, where an empty list of chosen times goes out as null.
  EXPECT_EQ(body["participants"][0]["chooseTimeList"], Json::parse("[1,2]"));
}

// Makes the service answer with a failure and checks that the upload passes on both its text and
// its status.
TEST_F(BoardUploadTest, RefusalsComeBackUnchanged) {
  service_->Inject("/api/companion/v1/member-stats", 500, "service restarting", 1, "text/plain");
  // The single row is needed to get past the emptiness check; without it no request would be made
  // and the result would be a success.
  auto result =
      UploadMemberList(*client_, Context::Background(), token_, {"al-7", {{"1001", "Ann", 1, 2, 0, 0, 0, 0, 0, 0}}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "QUORVAN: service restarting");
  // The status can still be read from the returned error, so callers can act on it and not just
  // show the text.
  EXPECT_EQ(AsApiError(result.error())->status, 500);
}

}  // namespace
}  // namespace ostvald::syncclient

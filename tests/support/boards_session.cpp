/*
 * Writes one scripted session for a given officer as an ordered list of commands with their
 * parameters. OfficerSession creates a SessionScript and runs its steps one after another; each
 * step appends to the shared list, which is moved out at the end. Every time is an offset from the
 * officer's start, and the steps reuse members 8001 and 8002 and one rival alliance, so the boards
 * and mails fit together. Later steps refer back to marches, a rally and a battle named in earlier
 * ones, so the order of the steps matters. MistypedBoardParams stands apart and builds a single
 * object of wrongly typed values.
 */
#include "support/boards_session.h"

#include <nlohmann/json.hpp>

#include "support/boards_activities.h"
#include "support/boards_mails.h"
#include "support/boards_replies.h"
#include "support/boards_virus.h"

namespace ostvald::testsupport {

namespace {

// The owner decides the name: the officer's own uid gives s.name, another uid gives the prefix
// plus that uid, so owner "8001" yields the same text as member_8001. The alliance fields are the
// officer's whichever owner is passed, so this helper cannot describe a rival's march. An officer
// whose own uid is "8001" would put his name on that member's marches.
ObjectBuilder March(const Officer& s, const std::string& uuid, const std::string& owner, int target,
                    const std::string& team = "") {
  ObjectBuilder m;
  m.Put("uuid", uuid).Put("ownerUid", owner).Put("ownerName", owner == s.uid ? s.name : s.member_prefix + owner);
  m.Put("allianceId", s.alliance_id).Put("allianceAbbr", s.alliance_tag).PutInt("target", target);
  m.PutLong("power", 1200000).PutLong("curHp", 900).PutLong("maxHp", 1000);
  // Without a team the key is absent, not an empty text, so a solo march and a rally march differ
  // in shape.
  if (!team.empty()) m.Put("teamUuid", team);
  return m;
}

// One officer's session being written: the officer, the times taken from its start, the
// names of the two members every board mentions, and the messages so far. Each step adds
// the screens of one part of the game, in the order a real session could have them.
struct SessionScript {
  // battle and t_ms are computed from t, and C++ initializes members in the order of their
  // declaration, so t has to stay declared above both. With a start of 1781596800, battle becomes
  // 1781769600 and t_ms becomes 1781596800000.
  explicit SessionScript(const Officer& officer)
      : s(officer),
        t(officer.start_seconds),
        battle(t + 2 * 86400),
        t_ms(t * 1000),
        member_8001(officer.member_prefix + "8001"),
        member_8002(officer.member_prefix + "8002") {}

  void Add(std::string command, ObjectBuilder params) { out.push_back({std::move(command), std::move(params)}); }

  void AddLoginScreens();
  void AddBookkeepingScreens();
  void AddLeagueTrainTruckScreens();
  void AddDesertScreens();
  void AddCanyonScreens();
  void AddResultMails();
  void AddMarchEnds();

  // Held by reference, so the officer must outlive the script. OfficerSession meets this by using
  // the script only within its own call.
  const Officer& s;
  const int64_t t;
  // Start of the first battle slot, in seconds, two days after the session starts. The desert and
  // canyon screens both count their slots from it, so changing it shifts the two events together.
  const int64_t battle;
  const int64_t t_ms;  // trains and trucks carry their times in milliseconds
  const std::string member_8001, member_8002;
  std::vector<SessionMessage> out;
};

// Login data and the first pushes.
void SessionScript::AddLoginScreens() {
  Add("init", InitReply({.uid = s.uid, .name = s.name, .virus_resistance = 5200, .lab_level = 25, .brightness = 3}));
  Add("get.new.user.info", ObjectBuilder().Put("uid", s.uid).PutInt("mainBuildingLevel", 30));
  Add("get.user.info.multi", ObjectBuilder().PutArray("users", ArrayBuilder().AddObject(
                                                                   ObjectBuilder().Put("uid", "8001").PutInt("baseLevel", 28))));
  // Marches m1 and m2 stay open until AddMarchEnds names the same uuids again, so a changed uuid
  // has to change there too. The first push holds one march object, the second a list of marches.
  Add("push.world.march.new", ObjectBuilder().PutObject("march", March(s, "m1", s.uid, 3)));
  Add("push.world.march.world.get.new", ObjectBuilder().PutArray(
                                            "marches", ArrayBuilder().AddObject(March(s, "m2", "8001", 6))));
  // The resistance of team-1 comes before the push that says 8001 leads it, so a reader has to
  // join the two messages by teamUuid and cannot count on knowing the leader first.
  Add("get.battle.team.info", BattleTeamInfoReply("team-1", 4800));
  Add("push.alliance.march.create", RallyLeaderPush("team-1", "8001", member_8001, s.alliance_id));
  // The uuid "m-team-1" is the one RallyLeaderPush forms from "m-" and the team's uuid, so this
  // refresh concerns the leader's march just created and not a second one.
  Add("push.alliance.march.refresh", ObjectBuilder().Put("teamUuid", "team-1").PutObject(
                                         "leader", March(s, "m-team-1", "8001", 7, "team-1")));
  // The two pushes differ from the values in the init reply, 5300 against 5200 for the resistance
  // and 4 against 3 for the brightness, so a reader that skips them ends up with visibly old
  // numbers.
  Add("push.batch.effect.change", EffectChangePush(5300));
  Add("push.light.house.simple.info", LighthousePush(s.uid, 4));
}

// Bookkeeping screens.
void SessionScript::AddBookkeepingScreens() {
  // Board rows hold uids as numbers, so the officer's text uid goes through std::stoll here and in
  // later steps. It throws if the text does not start with a number or the number does not fit.
  // Member 8002 sets only some fields; the others keep their default 0, which gives a row without
  // progress, kills or career.
  Add("al.rank", MemberListReply(s.alliance_id,
                                 {{.uid = std::stoll(s.uid),
                                   .name = s.name,
                                   .today = 100,
                                   .weekly = 700,
                                   .power = 1200000,
                                   .kills = 50,
                                   .hq_level = 30,
                                   .rank = 5,
                                   .career_type = 1,
                                   .career_level = 3},
                                  {.uid = 8001,
                                   .name = member_8001,
                                   .today = 80,
                                   .weekly = 400,
                                   .power = 900000,
                                   .kills = 20,
                                   .hq_level = 28,
                                   .rank = 3,
                                   .career_type = 2,
                                   .career_level = 1},
                                  {.uid = 8002, .name = member_8002, .power = 500000, .hq_level = 22, .rank = 1}}));
  // Type 0 with day 2 is a single day's ranking. The rows go from the highest score to the lowest,
  // so the officer comes second here although he is first in the member list.
  Add("al.battle.rank.info", VsRankReply(0, 2,
                                         {{.uid = 8001,
                                           .name = member_8001,
                                           .abbr = s.alliance_tag,
                                           .alliance_name = s.alliance_name,
                                           .alliance_id = s.alliance_id,
                                           .score = 150000},
                                          {.uid = std::stoll(s.uid),
                                           .name = s.name,
                                           .abbr = s.alliance_tag,
                                           .alliance_name = s.alliance_name,
                                           .alliance_id = s.alliance_id,
                                           .score = 120000}}));
  // The weekly total uses day 0 and lists only 8001, so the officer has a daily score but no
  // weekly one on this board.
  Add("al.battle.rank.info", VsRankReply(1, 0,
                                         {{.uid = 8001,
                                           .name = member_8001,
                                           .abbr = s.alliance_tag,
                                           .alliance_name = s.alliance_name,
                                           .alliance_id = s.alliance_id,
                                           .score = 900000}}));
  // The power board twice: once with its type and once without.
  auto power_rank = [&] {
    // Each call builds a new reply, so the type added to the first one does not carry over to the
    // second. The own alliance's row leaves its server at 0, while the rival's row names 13; the
    // officer's server is passed for the reply as a whole.
    return PowerRankReply(
        s.server, {{.abbr = s.alliance_tag, .name = s.alliance_name, .power = 90000000, .kills = 1000, .members = 95},
                   {.abbr = s.rival_tag,
                    .name = s.rival_alliance_name,
                    .power = 80000000,
                    .kills = 800,
                    .members = 90,
                    .server = 13}});
  };
  Add("rank.get", power_rank().PutInt("type", 1));
  Add("rank.get", power_rank());
  // The rival's power, member count and server repeat those of the power ranking and return in
  // "get.al.info" below. Change them in all three places, or the screens contradict one another.
  Add("al.search",
      AllianceSearchReply(
          {{.abbr = s.rival_tag, .name = s.rival_alliance_name, .power = 80000000, .members = 90, .server = 13}}));
  Add("alliance.challenge.new.damage.rank",
      DamageRankReply({{.rank = 1, .uid = 8001, .name = member_8001, .damage = 5000000, .complete = true},
                       {.rank = 2, .uid = std::stoll(s.uid), .name = s.name, .damage = 4000000}}));
}

// League, train and trucks.
void SessionScript::AddLeagueTrainTruckScreens() {
  // The braces nest as list of pairings, then the sides of one pairing, then the fields of a side.
  // This is one pairing of two alliances in week 3; a second pairing would go beside the inner
  // list, not inside it.
  Add("al.battle.all.week.vs.info",
      LeagueOverviewReply(
          3, {{{.abbr = s.alliance_tag,
                .name = s.alliance_name,
                .server = s.server,
                .score = 700,
                .days_won = 3,
                .win_score = 5},
               {.abbr = s.rival_tag,
                .name = s.rival_alliance_name,
                .server = 13,
                .score = 500,
                .days_won = 2,
                .win_score = 3}}}));
  Add("get.alliance.duel.group.info",
      LeagueStandingsReply(
          "7",
          {{.abbr = s.alliance_tag, .name = s.alliance_name, .server = s.server, .position = 1, .round_result = "1;1;0"},
           {.abbr = s.rival_tag, .name = s.rival_alliance_name, .server = 13, .position = 2, .round_result = "0;1;1"}}));
  Add("get.al.info", AllianceInfoReply(s.rival_tag, s.rival_alliance_name, 13, 80000000, 90));
  // The non-zero vip_uid is what gives this train a VIP guest. Owner and guest are different
  // members, so mixing up the two uids would show in the result.
  Add("alliance.train.info", TrainInfoReply({{.owner_uid = 8001,
                                              .owner_name = member_8001,
                                              .buy_flag = 1,
                                              .send_time = t_ms,
                                              .vip_uid = 8002,
                                              .vip_name = member_8002,
                                              .vip_type = 2}}));
  // Kept as a variable because two messages use it: as truck-1 in the list of own trucks, then
  // changed into truck-2 for the send reply.
  Truck own{.uuid = "truck-1",
            .owner_uid = std::stoll(s.uid),
            .owner_name = s.name,
            .abbr = s.alliance_tag,
            .alliance_id = s.alliance_id,
            .server = s.server,
            .level = 5,
            .type = 1,
            .send_time = t_ms,
            .arrive_time = t_ms + 3600000};
  // The board shows a rival's truck, owned by 9001 on server 13. Alliance id "d1" stands for the
  // same rival in the canyon screens, so the two must stay equal.
  Add("train.list", TruckBoardReply({{.uuid = "truck-9",
                                      .owner_uid = 9001,
                                      .owner_name = s.rival_name,
                                      .abbr = s.rival_tag,
                                      .alliance_id = "d1",
                                      .server = 13,
                                      .level = 4,
                                      .buy_flag = 1,
                                      .type = 2,
                                      .send_time = t_ms,
                                      .arrive_time = t_ms + 3600000,
                                      .completeness = 30}}));
  Add("train.data", OwnTrucksReply({own}, 1, 0));
  // The reply above was built from a copy of the truck, so these changes reach only the send
  // reply. truck-2 leaves ten minutes (600000 ms) after truck-1 and keeps its other fields, the
  // arrival time included.
  own.uuid = "truck-2";
  own.send_time = t_ms + 600000;
  Add("train.send", TruckSendReply(own, 2));
  // An empty truck list with counters only. The sends stay at 2, as in the send reply just before,
  // and the robberies go from 0 to 1.
  Add("push.train.data", OwnTrucksReply({}, 2, 1));
}

// Desert screens.
void SessionScript::AddDesertScreens() {
  // Times are in seconds here. Sign-up closes one day before the battle, which is one day after
  // the session starts, so it is still open during the session. Team B opens two hours after team
  // A.
  Add("dragon.activity.info", DesertActivityReply({.config_id = 11,
                                                   .season = 4,
                                                   .stop_sign_up = battle - 86400,
                                                   .had_team2 = true,
                                                   .team_a_period = 1,
                                                   .team_a_open = battle,
                                                   .team_b_period = 2,
                                                   .team_b_open = battle + 7200}));
  // The same two periods as in the activity reply, now in milliseconds and with an end. Each lasts
  // an hour: period 2 runs from battle + 7200 to battle + 10800 seconds. Starts must agree with
  // team_a_open and team_b_open above.
  Add("get.dragon.battle.times",
      DesertTimesReply({{.period = 1, .start = battle * 1000, .end = battle * 1000 + 3600000},
                        {.period = 2, .start = (battle + 7200) * 1000, .end = (battle + 10800) * 1000}}));
  // The officer starts in team A; member 8001 is a substitute in team B.
  Add("dragon.assign.player.info", DesertAssignReply({{.uid = s.uid,
                                                       .name = s.name,
                                                       .server = s.server,
                                                       .apply = 1,
                                                       .group = 1,
                                                       .state = 1,
                                                       .choose_times = {1},
                                                       .level = 30,
                                                       .power = 1200000,
                                                       .army_power = 1000000,
                                                       .commander = true},
                                                      {.uid = "8001",
                                                       .name = member_8001,
                                                       .server = s.server,
                                                       .apply = 1,
                                                       .group = 2,
                                                       .state = 2,
                                                       .choose_times = {2},
                                                       .level = 28,
                                                       .power = 900000,
                                                       .army_power = 800000}}));
  // An empty list under "logs", so a reader meets the key with no rows behind it.
  Add("dragon.operate.log", ObjectBuilder().PutArray("logs", ArrayBuilder()));
  Add("dragon.apply.battle", ObjectBuilder().PutInt("result", 1));
  // The battle lies seven days before the session, in milliseconds. AddResultMails sends the
  // desert result mail at the same instant in seconds, so changing one time without the other
  // separates the mail from its battle.
  Add("dragon.battle.history", DesertHistoryReply({{.battle_time = (t - 7 * 86400) * 1000,
                                                    .group = 1,
                                                    .abbr = s.alliance_tag,
                                                    .name = s.alliance_name,
                                                    .server = s.server,
                                                    .score = 900,
                                                    .enemy_abbr = s.rival_tag,
                                                    .enemy_name = s.rival_alliance_name,
                                                    .enemy_server = 13,
                                                    .enemy_score = 700}}));
}

// Canyon screens.
void SessionScript::AddCanyonScreens() {
  // Units are mixed within this event: the slots are in seconds, the end of the stage in
  // milliseconds. The stage ends a day after the first slot starts, later than both slots. The
  // matchup's battle_period 1 refers to the slot with period 1, and its roles put the officer's
  // alliance on side 1 and the rival on side 2.
  const CanyonEvent event{
      .config_id = 21,
      .season = 5,
      .stage = 2,
      .act_id = 3001,
      .stage_end = (battle + 86400) * 1000,
      .slots = {{.period = 1, .start = battle, .end = battle + 3600, .ready = battle - 600},
                {.period = 2, .start = battle + 7200, .end = battle + 10800}},
      .matchups = {{.battle_period = 1,
                    .battle_server = 77,
                    .self_assigned = true,
                    .state = 1,
                    .roles = {{.abbr = s.alliance_tag,
                               .alliance_id = s.alliance_id,
                               .alliance_name = s.alliance_name,
                               .server = s.server,
                               .side = 1},
                              {.abbr = s.rival_tag,
                               .alliance_id = "d1",
                               .alliance_name = s.rival_alliance_name,
                               .server = 13,
                               .side = 2}}}}};
  Add("quarantine.act.info", CanyonActInfoReply(event));
  // The chosen times 1 and 2 are the periods of the slots above, so the officer picked both,
  // unlike in the desert where each player picked one.
  Add("quarantine.act.player.list", CanyonPlayersReply({{.uid = s.uid,
                                                         .name = s.name,
                                                         .server = s.server,
                                                         .apply = 1,
                                                         .group = 1,
                                                         .state = 1,
                                                         .choose_times = {1, 2},
                                                         .level = 30,
                                                         .power = 1200000,
                                                         .hero_power = 1000000}}));
  Add("quarantine.commander.list", ObjectBuilder().PutArray("list", ArrayBuilder()));
  Add("quarantine.operate.log.list", ObjectBuilder().PutArray("list", ArrayBuilder()));
  // Unlike the desert history, this battle time is in seconds, three days before the session. The
  // canyon mail is dated one day before it, so the two times do not match.
  CanyonBattle history;
  history.battle_time = t - 3 * 86400;
  history.is_win = 1;
  history.alliances = {{.abbr = s.alliance_tag,
                        .name = s.alliance_name,
                        .alliance_id = s.alliance_id,
                        .server = s.server,
                        .score = 300,
                        .side = 1,
                        .group = 2},
                       {.abbr = s.rival_tag,
                        .name = s.rival_alliance_name,
                        .alliance_id = "d1",
                        .server = 13,
                        .score = 200,
                        .side = 2,
                        .group = 1}};
  history.mvp_uid = 8001;
  history.mvp_name = member_8001;
  Add("quarantine.battle.history.list", CanyonHistoryReply({history}));
}

// Mails: a desert result of the battle in the history list, a canyon result, the other
// kinds, and a train mail.
void SessionScript::AddResultMails() {
  // groupM 1 and seasonId 4 agree with the group in the desert history and the season in the
  // activity reply, which lets the mail be matched to that battle.
  nlohmann::json desert_obj = {{"ranks", {{{"name", s.name}, {"uid", std::stoll(s.uid)}, {"score", 500}},
                                          {{"name", member_8001}, {"uid", 8001}, {"score", 400}}}},
                               {"result", 1}, {"groupM", 1}, {"seasonId", 4}};
  // The ranks mix both alliances: the rival 9001 scores 95 against 90 for member 8001, although
  // isWin is true. The top row is therefore no sign of who won.
  nlohmann::json canyon_obj = {{"isWin", true}, {"ranks", {{{"name", member_8001}, {"uid", 8001}, {"score", 90}},
                                                           {{"name", s.rival_name}, {"uid", 9001}, {"score", 95}}}}};
  // nlohmann::json reads a brace list as an object when each element is a pair starting with a
  // text, and otherwise as an array. The extra braces around the single row keep "rank" an array
  // of one object; without them it would become the row itself.
  nlohmann::json zombie_obj = {{"rank", {{{"name", s.name}, {"score", 10}}}}};
  nlohmann::json exercise_obj = {{"rankList", {{{"name", s.name}, {"damage", 1000}, {"mvp", 1}}}}};
  // The canyon mail gives its send time in milliseconds, the other three in seconds, so a reader
  // has to tell the units apart by size. Only the canyon mail has a title, and the last one has an
  // empty object as its body.
  Add("push.chat.get.system.mails",
      SystemMailsReply({{.uid = "mail-desert",
                         .type = kDesertResultMail,
                         .send_time = t - 7 * 86400,
                         .title = "",
                         .contents = MailBody(desert_obj)},
                        {.uid = "mail-canyon",
                         .type = kCanyonResultMail,
                         .send_time = (t - 86400) * 1000,
                         .title = "Task force A",
                         .contents = MailBody(canyon_obj)},
                        {.uid = "mail-zombie",
                         .type = kZombieResultMail,
                         .send_time = t - 3600,
                         .title = "",
                         .contents = MailBody(zombie_obj, {12, 3400})},
                        {.uid = "mail-other", .type = 42, .send_time = t, .title = "", .contents = "{}"}}));
  Add("push.mail", PushMail({.uid = "mail-exercise",
                             .type = kExerciseResultMail,
                             .send_time = t - 1800,
                             .title = "",
                             .contents = MailBody(exercise_obj, {7})}));
  // The same moment appears twice in different units: the mail is sent at t - 600 seconds and its
  // body holds t_ms - 600000 milliseconds, ten minutes before the session starts. The guest 8002
  // is also the VIP in the train list.
  Add("push.mail", PushMail({.uid = "mail-train",
                             .type = kTrainMail,
                             .send_time = t - 600,
                             .title = "",
                             .contents = TrainMailBody(8002, member_8002, t_ms - 600000)}));
}

// The ends of marches and rallies.
void SessionScript::AddMarchEnds() {
  // Closes what AddLoginScreens opened, so it has to run after it. The marches end by their own
  // uuid, one deleted and one returning, while the rally ends by its teamUuid.
  Add("push.world.march.del", ObjectBuilder().Put("uuid", "m1"));
  Add("push.world.march.return", ObjectBuilder().Put("uuid", "m2"));
  Add("push.alliance.march.remove", ObjectBuilder().Put("teamUuid", "team-1"));
}

}  // namespace

std::vector<SessionMessage> OfficerSession(const Officer& s) {
  SessionScript script(s);
  script.AddLoginScreens();
  script.AddBookkeepingScreens();
  script.AddLeagueTrainTruckScreens();
  script.AddDesertScreens();
  script.AddCanyonScreens();
  script.AddResultMails();
  script.AddMarchEnds();
  // script.out is a member of a local object, so a plain return would copy the whole list;
  // std::move hands it over instead.
  return std::move(script.out);
}

// Gathers the keys of many commands in one object, so the same parameters can be passed to
// different commands. A key belongs to one group only, even if commands differ in its type:
// "result" is a text here, while "dragon.apply.battle" sends it as a number.
ObjectBuilder MistypedBoardParams() {
  ObjectBuilder o;
  for (const char* array_key : {"list", "rankInfo", "allianceRanking", "ranks", "battleTimes", "group", "users",
                                "historyArr", "result", "msg", "data", "groupInfos", "trainList", "ls", "myTrainList",
                                "building_new", "chooseTimeList", "alliances"})
    o.Put(array_key, "not a list");
  for (const char* object_key : {"roleInfo", "group1", "group2", "timeInfo", "vipInfo", "trainInfo", "effect",
                                 "lighthouse", "user", "mvp", "leader"})
    o.PutInt(object_key, 1);
  for (const char* number_key : {"type", "day", "serverId", "battleTime", "createTime", "sendTime", "41001",
                                 "resistanceValue", "brightnessLevel", "stageEndTime", "stopSignUpTime", "week",
                                 "dailySendCount", "dailyRobCount", "fightPower", "curMember"})
    o.PutObject(number_key, ObjectBuilder().PutInt("x", 1));
  // Neither a text nor a whole number: an array holding a fraction, in place of the uid that other
  // replies send as a text or number.
  o.PutDoubleArray("uid", std::vector<double>{1.5});
  // 0xFF cannot occur in valid UTF-8, so these bytes do not decode as text either.
  o.PutByteArray("contentsLocal", base::Bytes{0xFF, 0x00});
  // These two keys keep ordinary texts, so a step that looks for a tag or a team finds one beside
  // the wrongly typed values.
  o.Put("abbr", "ABC");
  o.Put("teamUuid", "team-x");
  return o;
}

}  // namespace ostvald::testsupport

/*
 * Turns plain event structs into the nested reply objects of the canyon and desert screens, so a
 * test sets fields and gets a whole reply. Two private helpers build what both events share, the
 * slot list and the player, and a flag picks the canyon or desert form. Nothing is kept between
 * calls. Periods, states, levels and server ids are narrowed to 32 bits on the way, while slot
 * times and powers stay 64 bits wide.
 */
#include "support/boards_activities.h"

namespace ostvald::testsupport {
namespace {

// Keeps the order of `slots`. A ready time is dropped when `canyon` is false, and 0 leaves the key
// out when it is true, so a slot of period 1, start 100, end 200 and ready 0 gets the same three
// keys in both forms.
ArrayBuilder Slots(const std::vector<BattleSlot>& slots, bool canyon) {
  ArrayBuilder list;
  for (const BattleSlot& s : slots) {
    ObjectBuilder o;
    o.PutInt("battlePeriod", int32_t(s.period)).PutLong("startTime", s.start).PutLong("endTime", s.end);
    if (canyon && s.ready != 0) o.PutLong("readyTime", s.ready);
    list.AddObject(o);
  }
  return list;
}

// An empty uid drops its key, but an empty name is still written. A commander or army power set on
// a player is ignored unless `desert` is true.
ObjectBuilder PlayerObject(const Player& p, bool desert) {
  ObjectBuilder o;
  if (!p.uid.empty()) o.Put("uid", p.uid);
  o.Put("name", p.name)
      .PutInt("serverId", int32_t(p.server))
      .PutInt("apply", int32_t(p.apply))
      .PutInt("group", int32_t(p.group))
      .PutInt("state", int32_t(p.state));
  // Chosen times go out as 32-bit integers, so a value above 2147483647, such as a time in
  // milliseconds, does not survive the cast. The key is written even when the list is empty.
  ArrayBuilder times;
  for (int64_t t : p.choose_times) times.AddInt(int32_t(t));
  o.PutArray("chooseTimeList", times);
  o.PutInt("lv", int32_t(p.level)).PutLong("power", p.power).PutLong("heroPower", p.hero_power);
  if (desert) o.PutBool("commander", p.commander).PutLong("armyPower", p.army_power);
  return o;
}

}  // namespace

ObjectBuilder CanyonActInfoReply(const CanyonEvent& plan) {
  ObjectBuilder o;
  o.PutInt("battleFieldConfigId", int32_t(plan.config_id))
      .PutInt("season", int32_t(plan.season))
      .PutInt("stage", int32_t(plan.stage))
      .PutLong("actId", plan.act_id)
      .PutLong("stageEndTime", plan.stage_end);
  // The flag decides, not the list: true with no slots gives an empty list, false gives no key
  // even when slots are filled in. The matchups below work the same way.
  if (plan.with_slots) o.PutArray("battleTimes", Slots(plan.slots, true));
  if (plan.with_matchups) {
    ArrayBuilder group;
    for (const Matchup& m : plan.matchups) {
      ArrayBuilder roles;
      for (const MatchupRole& r : m.roles) {
        roles.AddObject(ObjectBuilder()
                            .Put("abbr", r.abbr)
                            .Put("allianceId", r.alliance_id)
                            .Put("allianceName", r.alliance_name)
                            .PutInt("serverId", int32_t(r.server))
                            .PutInt("side", int32_t(r.side)));
      }
      group.AddObject(ObjectBuilder()
                          .PutInt("battlePeriod", int32_t(m.battle_period))
                          .PutInt("lastBattlePeriod", int32_t(m.last_battle_period))
                          .PutInt("battleServerId", int32_t(m.battle_server))
                          .PutInt("selfAssigned", m.self_assigned ? 1 : 0)
                          .PutInt("state", int32_t(m.state))
                          .PutArray("roleInfo", roles));
    }
    o.PutArray("group", group);
  }
  return o;
}

ObjectBuilder CanyonPlayersReply(const std::vector<Player>& players) {
  ArrayBuilder users;
  for (const Player& p : players) users.AddObject(PlayerObject(p, false));
  return ObjectBuilder().PutArray("users", users);
}

ObjectBuilder DesertAssignReply(const std::vector<Player>& players) {
  ArrayBuilder users;
  for (const Player& p : players) users.AddObject(PlayerObject(p, true));
  return ObjectBuilder().PutArray("users", users);
}

ObjectBuilder DesertActivityReply(const DesertEvent& plan) {
  ObjectBuilder o;
  o.PutInt("battleFieldConfigId", int32_t(plan.config_id))
      .PutInt("season", int32_t(plan.season))
      .PutLong("stopSignUpTime", plan.stop_sign_up)
      .PutInt("hadTeam2", plan.had_team2 ? 1 : 0);
  // The period alone decides whether a team's block appears, so an open time given with period 0
  // is lost. hadTeam2 is separate: a reply can say 1 there and still have no group2.
  if (plan.team_a_period != 0) {
    o.PutObject("group1", ObjectBuilder()
                              .PutInt("battlePeriod", int32_t(plan.team_a_period))
                              .PutObject("timeInfo", ObjectBuilder().PutLong("battleOpenTime", plan.team_a_open)));
  }
  if (plan.team_b_period != 0) {
    o.PutObject("group2", ObjectBuilder()
                              .PutInt("battlePeriod", int32_t(plan.team_b_period))
                              .PutObject("timeInfo", ObjectBuilder().PutLong("battleOpenTime", plan.team_b_open)));
  }
  return o;
}

ObjectBuilder DesertTimesReply(const std::vector<BattleSlot>& slots) {
  return ObjectBuilder().PutArray("battleTimes", Slots(slots, false));
}

}  // namespace ostvald::testsupport

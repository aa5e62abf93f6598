/*
 * Builds the replies behind the member, ranking, league, train and truck boards from plain row
 * structs. Most builders follow one path: a row becomes an object, the rows gather in a list in
 * the order given, and the list goes under the key of that reply, with an empty input giving an
 * empty list. Ranks are taken as passed; nothing is sorted or numbered here. Trucks go through one
 * shared object builder, so their three replies agree on its fields.
 */
#include "support/boards_replies.h"

namespace ostvald::testsupport {

// The alliance id stands once beside the list and not in the rows. Levels and ranks are cast to 32
// bits; uid, progress, power and kills keep 64.
ObjectBuilder MemberListReply(const std::string& alliance_id, const std::vector<AllianceMember>& members) {
  ArrayBuilder list;
  for (const AllianceMember& m : members) {
    list.AddObject(ObjectBuilder()
                       .PutLong("uid", m.uid)
                       .Put("name", m.name)
                       .PutLong("todayProgress", m.today)
                       .PutLong("weeklyProgress", m.weekly)
                       .PutLong("power", m.power)
                       .PutLong("armyKill", m.kills)
                       .PutInt("mainCityLv", int32_t(m.hq_level))
                       .PutInt("rank", int32_t(m.rank))
                       .PutInt("careerType", int32_t(m.career_type))
                       .PutInt("careerLv", int32_t(m.career_level)));
  }
  return ObjectBuilder().Put("allianceId", alliance_id).PutArray("list", list);
}

// `type` and `day` describe the whole ranking, so rows for two days need two replies.
ObjectBuilder VsRankReply(int type, int day, const std::vector<VsRank>& rows) {
  ArrayBuilder list;
  for (const VsRank& r : rows) {
    list.AddObject(ObjectBuilder()
                       .PutLong("uid", r.uid)
                       .Put("name", r.name)
                       .Put("abbr", r.abbr)
                       .Put("alName", r.alliance_name)
                       .Put("aid", r.alliance_id)
                       .PutLong("score", r.score));
  }
  return ObjectBuilder().PutInt("type", type).PutInt("day", day).PutArray("rankInfo", list);
}

// The type is fixed at 2. `server_id` is the server of the whole ranking, while srcServer comes
// from each row, so the two may differ.
ObjectBuilder PowerRankReply(int64_t server_id, const std::vector<AllianceRank>& rows) {
  ArrayBuilder list;
  for (const AllianceRank& r : rows) {
    list.AddObject(ObjectBuilder()
                       .Put("abbr", r.abbr)
                       .Put("alliancename", r.name)
                       .PutLong("fightpower", r.power)
                       .PutLong("armyKill", r.kills)
                       .PutInt("curMember", int32_t(r.members))
                       .PutInt("srcServer", int32_t(r.server)));
  }
  return ObjectBuilder().PutInt("type", 2).PutInt("serverId", int32_t(server_id)).PutArray("allianceRanking", list);
}

// Takes the same rows as PowerRankReply but writes the server under ownerServerId instead of
// srcServer and leaves the kills out, so kills set on a row have no effect here.
ObjectBuilder AllianceSearchReply(const std::vector<AllianceRank>& rows) {
  ArrayBuilder list;
  for (const AllianceRank& r : rows) {
    list.AddObject(ObjectBuilder()
                       .Put("abbr", r.abbr)
                       .Put("alliancename", r.name)
                       .PutLong("fightpower", r.power)
                       .PutInt("curMember", int32_t(r.members))
                       .PutInt("ownerServerId", int32_t(r.server)));
  }
  return ObjectBuilder().PutArray("list", list);
}

// The damage travels under the key "score", and the player's uid and name sit one level deeper, in
// roleInfo.
ObjectBuilder DamageRankReply(const std::vector<DamageRank>& rows) {
  ArrayBuilder list;
  for (const DamageRank& r : rows) {
    list.AddObject(ObjectBuilder()
                       .PutInt("rank", int32_t(r.rank))
                       .PutLong("score", r.damage)
                       .PutBool("complete", r.complete)
                       .PutObject("roleInfo", ObjectBuilder().PutLong("uid", r.uid).Put("name", r.name)));
  }
  return ObjectBuilder().PutArray("ranks", list);
}

// The outer vector holds the pairings, the inner one the sides of a pairing. The number of sides
// is not checked, so a pairing with a single side gives a list of one.
ObjectBuilder LeagueOverviewReply(int64_t week, const std::vector<std::vector<DuelSide>>& pairings) {
  ArrayBuilder data;
  for (const auto& pairing : pairings) {
    // Made anew for each pairing, so that the sides of one do not run on into the next.
    ArrayBuilder sides;
    for (const DuelSide& s : pairing) {
      sides.AddObject(ObjectBuilder()
                          .Put("abbr", s.abbr)
                          .Put("alName", s.name)
                          .PutInt("serverId", int32_t(s.server))
                          .PutLong("alScore", s.score)
                          .PutInt("win", int32_t(s.days_won))
                          .PutLong("winScore", s.win_score));
    }
    data.AddObject(ObjectBuilder().PutArray("vsAllianceInfo", sides));
  }
  return ObjectBuilder().PutInt("week", int32_t(week)).PutArray("data", data);
}

// The group is repeated in each row and not written beside the list, so with no rows the reply
// does not mention the group at all.
ObjectBuilder LeagueStandingsReply(const std::string& group, const std::vector<DuelStanding>& rows) {
  ArrayBuilder list;
  for (const DuelStanding& r : rows) {
    list.AddObject(ObjectBuilder()
                       .Put("group", group)
                       .Put("abbr", r.abbr)
                       .Put("name", r.name)
                       .PutInt("serverId", int32_t(r.server))
                       .PutInt("position", int32_t(r.position))
                       .Put("roundResult", r.round_result));
  }
  return ObjectBuilder().PutArray("groupInfos", list);
}

// A flat object with no list. Its keys differ from those of the rankings: power is fightPower here
// and fightpower there, and the server is createServer.
ObjectBuilder AllianceInfoReply(const std::string& abbr, const std::string& name, int64_t server, int64_t power,
                                int64_t members) {
  return ObjectBuilder()
      .Put("abbr", abbr)
      .Put("name", name)
      .PutInt("createServer", int32_t(server))
      .PutLong("fightPower", power)
      .PutInt("curMember", int32_t(members));
}

// The entries carry the same keys as the "obj" part of TrainMailBody, but as server objects
// instead of JSON text, and with the buy flag taken from the train, where the mail body has a
// fixed 1.
ObjectBuilder TrainInfoReply(const std::vector<Train>& trains) {
  ArrayBuilder list;
  for (const Train& t : trains) {
    ObjectBuilder o;
    o.PutLong("ownerId", t.owner_uid).Put("name", t.owner_name).PutInt("buyFlag", int32_t(t.buy_flag));
    o.PutLong("sendTime", t.send_time);
    // A train without a VIP has no vipInfo key; the name and type are ignored when the uid is 0.
    if (t.vip_uid != 0)
      o.PutObject("vipInfo", ObjectBuilder().PutLong("uid", t.vip_uid).Put("name", t.vip_name).PutInt("vipType", int32_t(t.vip_type)));
    list.AddObject(o);
  }
  return ObjectBuilder().PutArray("trainList", list);
}

// Used by the board, the own list and the send reply, so a key changed here changes in all three.
// Unlike the train's VIP, no field is left out: unset ones go out with their default values.
ObjectBuilder TruckObject(const Truck& t) {
  return ObjectBuilder()
      .Put("uuid", t.uuid)
      .PutLong("ownerId", t.owner_uid)
      .Put("name", t.owner_name)
      .Put("abbr", t.abbr)
      .Put("allianceId", t.alliance_id)
      .PutInt("serverId", int32_t(t.server))
      .PutInt("level", int32_t(t.level))
      .PutInt("buyFlag", int32_t(t.buy_flag))
      .PutInt("type", int32_t(t.type))
      .PutLong("sendTime", t.send_time)
      .PutLong("arriveTime", t.arrive_time)
      .PutInt("completeness", int32_t(t.completeness));
}

ObjectBuilder TruckBoardReply(const std::vector<Truck>& trucks) {
  ArrayBuilder list;
  for (const Truck& t : trucks) list.AddObject(TruckObject(t));
  return ObjectBuilder().PutArray("ls", list);
}

ObjectBuilder OwnTrucksReply(const std::vector<Truck>& trucks, int64_t daily_send, int64_t daily_rob) {
  ArrayBuilder list;
  for (const Truck& t : trucks) list.AddObject(TruckObject(t));
  ObjectBuilder o;
  o.PutArray("myTrainList", list);
  // A negative count leaves its key out, while 0 is written as a real count. With 3 and -1 the
  // reply has dailySendCount 3 and no dailyRobCount.
  if (daily_send >= 0) o.PutInt("dailySendCount", int32_t(daily_send));
  if (daily_rob >= 0) o.PutInt("dailyRobCount", int32_t(daily_rob));
  return o;
}

// Carries one truck as an object, not a list. The count is written whatever its value, so a
// negative one is sent as it is and does not drop the key as in OwnTrucksReply.
ObjectBuilder TruckSendReply(const Truck& truck, int64_t daily_send) {
  return ObjectBuilder().PutObject("trainInfo", TruckObject(truck)).PutInt("dailySendCount", int32_t(daily_send));
}

}  // namespace ostvald::testsupport

// Builders of the alliance board replies as the game server sends them: the member list
// ("al.rank"), the VS ranking ("al.battle.rank.info"), the power ranking ("rank.get"), the
// alliance search ("al.search"), the boss damage ranking, the league screens, the alliance
// train and the escort trucks. Each returns the command's parameters object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/sfs_encoder.h"

namespace ostvald::testsupport {

struct AllianceMember {
  int64_t uid = 0;
  std::string name;
  int64_t today = 0;   // todayProgress
  int64_t weekly = 0;  // weeklyProgress
  int64_t power = 0;
  int64_t kills = 0;
  int64_t hq_level = 0;
  int64_t rank = 0;  // alliance rank 1..5
  int64_t career_type = 0;
  int64_t career_level = 0;
};
// "al.rank": {allianceId, list: [member…]}.
ObjectBuilder MemberListReply(const std::string& alliance_id, const std::vector<AllianceMember>& members);

struct VsRank {
  int64_t uid = 0;
  std::string name;
  std::string abbr;
  std::string alliance_name;
  std::string alliance_id;
  int64_t score = 0;
};
// "al.battle.rank.info": {type, day, rankInfo: […]}; type 1 is the weekly total.
ObjectBuilder VsRankReply(int type, int day, const std::vector<VsRank>& rows);

struct AllianceRank {
  std::string abbr;
  std::string name;
  int64_t power = 0;
  int64_t kills = 0;
  int64_t members = 0;
  int64_t server = 0;
};
// "rank.get" of type 2: {type, serverId, allianceRanking: […]}.
ObjectBuilder PowerRankReply(int64_t server_id, const std::vector<AllianceRank>& rows);
// "al.search": {list: […]} with ownerServerId, alliancename, fightpower, curMember.
ObjectBuilder AllianceSearchReply(const std::vector<AllianceRank>& rows);

struct DamageRank {
  int64_t rank = 0;
  int64_t uid = 0;
  std::string name;
  int64_t damage = 0;
  bool complete = false;
};
// "alliance.challenge.new.damage.rank": {ranks: [{rank, score, complete, roleInfo{uid, name}}]}.
ObjectBuilder DamageRankReply(const std::vector<DamageRank>& rows);

struct DuelSide {
  std::string abbr;
  std::string name;
  int64_t server = 0;
  int64_t score = 0;
  int64_t days_won = 0;
  int64_t win_score = 0;
};
// "al.battle.all.week.vs.info": {week, data: [{vsAllianceInfo: […]}]}.
ObjectBuilder LeagueOverviewReply(int64_t week, const std::vector<std::vector<DuelSide>>& pairings);

struct DuelStanding {
  std::string abbr;
  std::string name;
  int64_t server = 0;
  int64_t position = 0;
  std::string round_result;  // "1;0;1"
};
// "get.alliance.duel.group.info": {groupInfos: [{group, abbr, name, serverId, position, roundResult}]}.
ObjectBuilder LeagueStandingsReply(const std::string& group, const std::vector<DuelStanding>& rows);
// "get.al.info": {abbr, name, createServer, fightPower, curMember}.
ObjectBuilder AllianceInfoReply(const std::string& abbr, const std::string& name, int64_t server, int64_t power,
                                int64_t members);

struct Train {
  int64_t owner_uid = 0;
  std::string owner_name;
  int64_t buy_flag = 0;
  int64_t send_time = 0;
  int64_t vip_uid = 0;  // 0: no VIP guest
  std::string vip_name;
  int64_t vip_type = 0;
};
// "alliance.train.info": {trainList: [{ownerId, name, buyFlag, sendTime, vipInfo}]}.
ObjectBuilder TrainInfoReply(const std::vector<Train>& trains);

struct Truck {
  std::string uuid;
  int64_t owner_uid = 0;
  std::string owner_name;
  std::string abbr;
  std::string alliance_id;
  int64_t server = 0;
  int64_t level = 0;
  int64_t buy_flag = 0;
  int64_t type = 0;
  int64_t send_time = 0;
  int64_t arrive_time = 0;
  int64_t completeness = 0;
};
ObjectBuilder TruckObject(const Truck& truck);
// "train.list": {ls: […]}.
ObjectBuilder TruckBoardReply(const std::vector<Truck>& trucks);
// "train.data" / "push.train.data": {myTrainList: […], dailySendCount, dailyRobCount};
// a negative counter leaves its key out.
ObjectBuilder OwnTrucksReply(const std::vector<Truck>& trucks, int64_t daily_send, int64_t daily_rob);
// "train.send": {trainInfo: {…}, dailySendCount}.
ObjectBuilder TruckSendReply(const Truck& truck, int64_t daily_send);

}  // namespace ostvald::testsupport

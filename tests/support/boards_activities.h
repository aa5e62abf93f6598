// Builders of the canyon and desert event screens as the game server sends them. Times are
// written as the server does: pass seconds or milliseconds since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/sfs_encoder.h"

namespace ostvald::testsupport {

struct BattleSlot {
  int64_t period = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t ready = 0;  // canyon only; 0 leaves "readyTime" out
};

struct MatchupRole {
  std::string abbr;
  std::string alliance_id;
  std::string alliance_name;
  int64_t server = 0;
  int64_t side = 0;
};

struct Matchup {
  int64_t battle_period = 0;
  int64_t last_battle_period = 0;
  int64_t battle_server = 0;
  bool self_assigned = false;
  int64_t state = 0;
  std::vector<MatchupRole> roles;
};

struct CanyonEvent {
  int64_t config_id = 0;
  int64_t season = 0;
  int64_t stage = 0;
  int64_t act_id = 0;
  int64_t stage_end = 0;
  bool with_slots = true;  // false leaves "battleTimes" out
  std::vector<BattleSlot> slots;
  bool with_matchups = true;  // false leaves "group" out
  std::vector<Matchup> matchups;
};
// "quarantine.act.info".
ObjectBuilder CanyonActInfoReply(const CanyonEvent& plan);

struct Player {
  std::string uid;  // empty leaves "uid" out
  std::string name;
  int64_t server = 0;
  int64_t apply = 0;
  int64_t group = 0;
  int64_t state = 0;
  std::vector<int64_t> choose_times;
  int64_t level = 0;
  int64_t power = 0;
  int64_t hero_power = 0;
  int64_t army_power = 0;  // desert only
  bool commander = false;  // desert only
};
// "quarantine.act.player.list": {users: […]}.
ObjectBuilder CanyonPlayersReply(const std::vector<Player>& players);
// "dragon.assign.player.info": {users: […]} with commander and armyPower.
ObjectBuilder DesertAssignReply(const std::vector<Player>& players);

struct DesertEvent {
  int64_t config_id = 0;
  int64_t season = 0;
  int64_t stop_sign_up = 0;
  bool had_team2 = false;
  int64_t team_a_period = 0;  // 0 leaves "group1" out
  int64_t team_a_open = 0;
  int64_t team_b_period = 0;  // 0 leaves "group2" out
  int64_t team_b_open = 0;
};
// "dragon.activity.info".
ObjectBuilder DesertActivityReply(const DesertEvent& plan);
// "get.dragon.battle.times": {battleTimes: […]}.
ObjectBuilder DesertTimesReply(const std::vector<BattleSlot>& slots);

}  // namespace ostvald::testsupport

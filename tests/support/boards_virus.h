// Builders of the virus-resistance sources: the "init" reply after login, the effect and
// lighthouse pushes, and a rally's team information.
#pragma once

#include <cstdint>
#include <string>

#include "support/sfs_encoder.h"

namespace ostvald::testsupport {

struct InitAccount {
  std::string uid;
  std::string name;
  int64_t virus_resistance = 0;  // 0 leaves the effect out
  int64_t lab_level = 0;         // 0 leaves the research lab out
  int64_t brightness = -1;       // -1 leaves "lighthouse" out
};
// "init": {user{uid, name}, effect{"41001"}, building_new[{bId 800000, lv}], lighthouse{brightnessLevel}}.
ObjectBuilder InitReply(const InitAccount& plan);
// "push.batch.effect.change": {"41001": vr}.
ObjectBuilder EffectChangePush(int64_t virus_resistance);
// "push.light.house.simple.info": {uid, brightnessLevel}; an empty uid leaves "uid" out.
ObjectBuilder LighthousePush(const std::string& uid, int64_t brightness);
// "get.battle.team.info": {teamUuid, resistanceValue}.
ObjectBuilder BattleTeamInfoReply(const std::string& team_uuid, int64_t virus_resistance);

// "push.alliance.march.create" of a rally whose leader marches with target 7, so the
// decoder learns who leads the rally.
ObjectBuilder RallyLeaderPush(const std::string& team_uuid, const std::string& leader_uid,
                              const std::string& leader_name, const std::string& alliance_id, int64_t power = 1000);

}  // namespace ostvald::testsupport

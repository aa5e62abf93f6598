/*
 * Builds the messages that carry an account's or a rally's virus resistance, research lab level
 * and lighthouse brightness. InitReply gives the state at login, and the push builders give later
 * changes under the same keys. The two rally builders share a team uuid, which ties a team's
 * resistance to its leader.
 */
#include "support/boards_virus.h"

namespace ostvald::testsupport {

ObjectBuilder InitReply(const InitAccount& plan) {
  ObjectBuilder o;
  o.PutObject("user", ObjectBuilder().Put("uid", plan.uid).Put("name", plan.name));
  ObjectBuilder effect;
  // With 0 only this key is missing; "effect" itself stays, since the next line fills it.
  if (plan.virus_resistance != 0) effect.PutLong("41001", plan.virus_resistance);
  effect.PutInt("10001", 5);  // some other effect
  o.PutObject("effect", effect);
  ArrayBuilder buildings;
  // Another building comes first, so a reader has to find the lab by its bId, not by position.
  buildings.AddObject(ObjectBuilder().PutInt("bId", 400000).PutInt("lv", 30));
  if (plan.lab_level != 0) buildings.AddObject(ObjectBuilder().PutInt("bId", 800000).PutInt("lv", int32_t(plan.lab_level)));
  o.PutArray("building_new", buildings);
  // Brightness 0 is a real value and is written; a negative one drops the object.
  if (plan.brightness >= 0) o.PutObject("lighthouse", ObjectBuilder().PutInt("brightnessLevel", int32_t(plan.brightness)));
  return o;
}

ObjectBuilder EffectChangePush(int64_t virus_resistance) {
  return ObjectBuilder().PutLong("41001", virus_resistance);
}

ObjectBuilder LighthousePush(const std::string& uid, int64_t brightness) {
  ObjectBuilder o;
  if (!uid.empty()) o.Put("uid", uid);
  return o.PutInt("brightnessLevel", int32_t(brightness));
}

ObjectBuilder BattleTeamInfoReply(const std::string& team_uuid, int64_t virus_resistance) {
  return ObjectBuilder().Put("teamUuid", team_uuid).PutLong("resistanceValue", virus_resistance);
}

ObjectBuilder RallyLeaderPush(const std::string& team_uuid, const std::string& leader_uid,
                              const std::string& leader_name, const std::string& alliance_id, int64_t power) {
  return ObjectBuilder()
      .Put("teamUuid", team_uuid)
      .PutObject("leader", ObjectBuilder()
                               .Put("uuid", "m-" + team_uuid)
                               .Put("ownerUid", leader_uid)
                               .Put("ownerName", leader_name)
                               .Put("allianceId", alliance_id)
                               .PutInt("target", 7)
                               .PutLong("power", power));
}

}  // namespace ostvald::testsupport

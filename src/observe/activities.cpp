#include "observe/activities.h"

namespace ostvald::observe {

using namespace boardjson;

namespace {

void OmitInts(JsonWriter& w, std::string_view key, const std::vector<int64_t>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (int64_t n : list) w.Int(n);
  w.EndArray();
}

std::vector<int64_t> ReadInts(const Json& j, std::string_view key) {
  std::vector<int64_t> out;
  const Json& list = base::JsonMember(j, key);
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (e.is_number_integer()) out.push_back(e.get<int64_t>());
    else if (e.is_number_unsigned()) out.push_back(int64_t(e.get<uint64_t>()));
    else if (e.is_number_float()) out.push_back(int64_t(e.get<double>()));
  }
  return out;
}

}  // namespace

void WriteJSON(JsonWriter& w, const CanyonTimeSlot& v) {
  w.BeginObject();
  w.Field("period", v.period);
  TimeField(w, "startAt", v.start_at);
  TimeField(w, "endAt", v.end_at);
  TimeField(w, "readyAt", v.ready_at);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonTimeSlot* v) {
  v->period = Int(j, "period");
  v->start_at = TimeOf(j, "startAt");
  v->end_at = TimeOf(j, "endAt");
  v->ready_at = TimeOf(j, "readyAt");
}

void WriteJSON(JsonWriter& w, const CanyonRole& v) {
  w.BeginObject();
  w.Field("abbr", v.abbr).Field("allianceId", v.alliance_id).Field("allianceName", v.alliance_name);
  OmitString(w, "icon", v.icon);
  w.Field("serverId", v.server_id).Field("side", v.side);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonRole* v) {
  v->abbr = Str(j, "abbr");
  v->alliance_id = Str(j, "allianceId");
  v->alliance_name = Str(j, "allianceName");
  v->icon = Str(j, "icon");
  v->server_id = Int(j, "serverId");
  v->side = Int(j, "side");
}

void WriteJSON(JsonWriter& w, const CanyonMatchup& v) {
  w.BeginObject();
  w.Field("battlePeriod", v.battle_period);
  OmitInt(w, "lastBattlePeriod", v.last_battle_period);
  OmitInt(w, "battleServerId", v.battle_server_id);
  OmitInt(w, "battleWorldId", v.battle_world_id);
  w.Field("selfAssigned", v.self_assigned);
  OmitInt(w, "state", v.state);
  RecordsOmit(w, "roles", v.roles);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonMatchup* v) {
  v->battle_period = Int(j, "battlePeriod");
  v->last_battle_period = Int(j, "lastBattlePeriod");
  v->battle_server_id = Int(j, "battleServerId");
  v->battle_world_id = Int(j, "battleWorldId");
  v->self_assigned = Bool(j, "selfAssigned");
  v->state = Int(j, "state");
  v->roles = ReadRecords<CanyonRole>(j, "roles");
}

void WriteJSON(JsonWriter& w, const CanyonParticipant& v) {
  w.BeginObject();
  w.Field("uid", v.uid).Field("name", v.name).Field("serverId", v.server_id);
  w.Field("apply", v.apply).Field("group", v.group).Field("state", v.state);
  OmitInts(w, "chooseTimeList", v.choose_time_list);
  OmitInt(w, "level", v.level);
  OmitInt(w, "power", v.power);
  OmitInt(w, "heroPower", v.hero_power);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonParticipant* v) {
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->server_id = Int(j, "serverId");
  v->apply = Int(j, "apply");
  v->group = Int(j, "group");
  v->state = Int(j, "state");
  v->choose_time_list = ReadInts(j, "chooseTimeList");
  v->level = Int(j, "level");
  v->power = Int(j, "power");
  v->hero_power = Int(j, "heroPower");
}

void WriteJSON(JsonWriter& w, const CanyonSnapshot& v) {
  w.BeginObject();
  w.Field("configId", v.config_id).Field("battleDay", v.battle_day);
  w.Field("season", v.season).Field("stage", v.stage).Field("actId", v.act_id);
  TimeField(w, "stageEndAt", v.stage_end_at);
  w.Field("teamAPeriod", v.team_a_period).Field("teamBPeriod", v.team_b_period);
  TimeField(w, "teamAOpenAt", v.team_a_open_at);
  TimeField(w, "teamBOpenAt", v.team_b_open_at);
  RecordsOmit(w, "matchups", v.matchups);
  RecordsOmit(w, "slots", v.slots);
  RecordsOmit(w, "participants", v.participants);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonSnapshot* v) {
  v->config_id = Int(j, "configId");
  v->battle_day = Str(j, "battleDay");
  v->season = Int(j, "season");
  v->stage = Int(j, "stage");
  v->act_id = Int(j, "actId");
  v->stage_end_at = TimeOf(j, "stageEndAt");
  v->team_a_period = Int(j, "teamAPeriod");
  v->team_b_period = Int(j, "teamBPeriod");
  v->team_a_open_at = TimeOf(j, "teamAOpenAt");
  v->team_b_open_at = TimeOf(j, "teamBOpenAt");
  v->matchups = ReadRecords<CanyonMatchup>(j, "matchups");
  v->slots = ReadRecords<CanyonTimeSlot>(j, "slots");
  v->participants = ReadRecords<CanyonParticipant>(j, "participants");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DesertTimeSlot& v) {
  w.BeginObject();
  w.Field("period", v.period);
  TimeField(w, "startAt", v.start_at);
  TimeField(w, "endAt", v.end_at);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertTimeSlot* v) {
  v->period = Int(j, "period");
  v->start_at = TimeOf(j, "startAt");
  v->end_at = TimeOf(j, "endAt");
}

void WriteJSON(JsonWriter& w, const DesertParticipant& v) {
  w.BeginObject();
  w.Field("uid", v.uid).Field("name", v.name).Field("serverId", v.server_id);
  w.Field("apply", v.apply).Field("group", v.group).Field("state", v.state);
  OmitInts(w, "chooseTimeList", v.choose_time_list);
  OmitBool(w, "commander", v.commander);
  OmitInt(w, "level", v.level);
  OmitInt(w, "power", v.power);
  OmitInt(w, "armyPower", v.army_power);
  OmitInt(w, "heroPower", v.hero_power);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertParticipant* v) {
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->server_id = Int(j, "serverId");
  v->apply = Int(j, "apply");
  v->group = Int(j, "group");
  v->state = Int(j, "state");
  v->choose_time_list = ReadInts(j, "chooseTimeList");
  v->commander = Bool(j, "commander");
  v->level = Int(j, "level");
  v->power = Int(j, "power");
  v->army_power = Int(j, "armyPower");
  v->hero_power = Int(j, "heroPower");
}

void WriteJSON(JsonWriter& w, const DesertSnapshot& v) {
  w.BeginObject();
  w.Field("configId", v.config_id).Field("battleDay", v.battle_day).Field("season", v.season);
  TimeField(w, "stopSignUpAt", v.stop_sign_up_at);
  w.Field("teamAPeriod", v.team_a_period).Field("teamBPeriod", v.team_b_period);
  TimeField(w, "teamAOpenAt", v.team_a_open_at);
  TimeField(w, "teamBOpenAt", v.team_b_open_at);
  w.Field("hadTeam2", v.had_team2);
  RecordsOmit(w, "slots", v.slots);
  RecordsOmit(w, "participants", v.participants);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertSnapshot* v) {
  v->config_id = Int(j, "configId");
  v->battle_day = Str(j, "battleDay");
  v->season = Int(j, "season");
  v->stop_sign_up_at = TimeOf(j, "stopSignUpAt");
  v->team_a_period = Int(j, "teamAPeriod");
  v->team_b_period = Int(j, "teamBPeriod");
  v->team_a_open_at = TimeOf(j, "teamAOpenAt");
  v->team_b_open_at = TimeOf(j, "teamBOpenAt");
  v->had_team2 = Bool(j, "hadTeam2");
  v->slots = ReadRecords<DesertTimeSlot>(j, "slots");
  v->participants = ReadRecords<DesertParticipant>(j, "participants");
  v->updated_at = TimeOf(j, "updatedAt");
}

void ApplyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at) {
  *period = matchup.battle_period;
  for (const CanyonTimeSlot& slot : slots) {
    if (slot.period == matchup.battle_period) {
      *open_at = slot.start_at;
      return;
    }
  }
}

}  // namespace ostvald::observe

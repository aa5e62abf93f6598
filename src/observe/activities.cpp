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
  w.Field("period", v.Period);
  TimeField(w, "startAt", v.StartAt);
  TimeField(w, "endAt", v.EndAt);
  TimeField(w, "readyAt", v.ReadyAt);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonTimeSlot* v) {
  v->Period = Int(j, "period");
  v->StartAt = TimeOf(j, "startAt");
  v->EndAt = TimeOf(j, "endAt");
  v->ReadyAt = TimeOf(j, "readyAt");
}

void WriteJSON(JsonWriter& w, const CanyonRole& v) {
  w.BeginObject();
  w.Field("abbr", v.Abbr).Field("allianceId", v.AllianceID).Field("allianceName", v.AllianceName);
  OmitString(w, "icon", v.Icon);
  w.Field("serverId", v.ServerID).Field("side", v.Side);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonRole* v) {
  v->Abbr = Str(j, "abbr");
  v->AllianceID = Str(j, "allianceId");
  v->AllianceName = Str(j, "allianceName");
  v->Icon = Str(j, "icon");
  v->ServerID = Int(j, "serverId");
  v->Side = Int(j, "side");
}

void WriteJSON(JsonWriter& w, const CanyonMatchup& v) {
  w.BeginObject();
  w.Field("battlePeriod", v.BattlePeriod);
  OmitInt(w, "lastBattlePeriod", v.LastBattlePeriod);
  OmitInt(w, "battleServerId", v.BattleServerID);
  OmitInt(w, "battleWorldId", v.BattleWorldID);
  w.Field("selfAssigned", v.SelfAssigned);
  OmitInt(w, "state", v.State);
  RecordsOmit(w, "roles", v.Roles);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonMatchup* v) {
  v->BattlePeriod = Int(j, "battlePeriod");
  v->LastBattlePeriod = Int(j, "lastBattlePeriod");
  v->BattleServerID = Int(j, "battleServerId");
  v->BattleWorldID = Int(j, "battleWorldId");
  v->SelfAssigned = Bool(j, "selfAssigned");
  v->State = Int(j, "state");
  v->Roles = ReadRecords<CanyonRole>(j, "roles");
}

void WriteJSON(JsonWriter& w, const CanyonParticipant& v) {
  w.BeginObject();
  w.Field("uid", v.UID).Field("name", v.Name).Field("serverId", v.ServerID);
  w.Field("apply", v.Apply).Field("group", v.Group).Field("state", v.State);
  OmitInts(w, "chooseTimeList", v.ChooseTimeList);
  OmitInt(w, "level", v.Level);
  OmitInt(w, "power", v.Power);
  OmitInt(w, "heroPower", v.HeroPower);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonParticipant* v) {
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->ServerID = Int(j, "serverId");
  v->Apply = Int(j, "apply");
  v->Group = Int(j, "group");
  v->State = Int(j, "state");
  v->ChooseTimeList = ReadInts(j, "chooseTimeList");
  v->Level = Int(j, "level");
  v->Power = Int(j, "power");
  v->HeroPower = Int(j, "heroPower");
}

void WriteJSON(JsonWriter& w, const CanyonSnapshot& v) {
  w.BeginObject();
  w.Field("configId", v.ConfigID).Field("battleDay", v.BattleDay);
  w.Field("season", v.Season).Field("stage", v.Stage).Field("actId", v.ActID);
  TimeField(w, "stageEndAt", v.StageEndAt);
  w.Field("teamAPeriod", v.TeamAPeriod).Field("teamBPeriod", v.TeamBPeriod);
  TimeField(w, "teamAOpenAt", v.TeamAOpenAt);
  TimeField(w, "teamBOpenAt", v.TeamBOpenAt);
  RecordsOmit(w, "matchups", v.Matchups);
  RecordsOmit(w, "slots", v.Slots);
  RecordsOmit(w, "participants", v.Participants);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, CanyonSnapshot* v) {
  v->ConfigID = Int(j, "configId");
  v->BattleDay = Str(j, "battleDay");
  v->Season = Int(j, "season");
  v->Stage = Int(j, "stage");
  v->ActID = Int(j, "actId");
  v->StageEndAt = TimeOf(j, "stageEndAt");
  v->TeamAPeriod = Int(j, "teamAPeriod");
  v->TeamBPeriod = Int(j, "teamBPeriod");
  v->TeamAOpenAt = TimeOf(j, "teamAOpenAt");
  v->TeamBOpenAt = TimeOf(j, "teamBOpenAt");
  v->Matchups = ReadRecords<CanyonMatchup>(j, "matchups");
  v->Slots = ReadRecords<CanyonTimeSlot>(j, "slots");
  v->Participants = ReadRecords<CanyonParticipant>(j, "participants");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DesertTimeSlot& v) {
  w.BeginObject();
  w.Field("period", v.Period);
  TimeField(w, "startAt", v.StartAt);
  TimeField(w, "endAt", v.EndAt);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertTimeSlot* v) {
  v->Period = Int(j, "period");
  v->StartAt = TimeOf(j, "startAt");
  v->EndAt = TimeOf(j, "endAt");
}

void WriteJSON(JsonWriter& w, const DesertParticipant& v) {
  w.BeginObject();
  w.Field("uid", v.UID).Field("name", v.Name).Field("serverId", v.ServerID);
  w.Field("apply", v.Apply).Field("group", v.Group).Field("state", v.State);
  OmitInts(w, "chooseTimeList", v.ChooseTimeList);
  OmitBool(w, "commander", v.Commander);
  OmitInt(w, "level", v.Level);
  OmitInt(w, "power", v.Power);
  OmitInt(w, "armyPower", v.ArmyPower);
  OmitInt(w, "heroPower", v.HeroPower);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertParticipant* v) {
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->ServerID = Int(j, "serverId");
  v->Apply = Int(j, "apply");
  v->Group = Int(j, "group");
  v->State = Int(j, "state");
  v->ChooseTimeList = ReadInts(j, "chooseTimeList");
  v->Commander = Bool(j, "commander");
  v->Level = Int(j, "level");
  v->Power = Int(j, "power");
  v->ArmyPower = Int(j, "armyPower");
  v->HeroPower = Int(j, "heroPower");
}

void WriteJSON(JsonWriter& w, const DesertSnapshot& v) {
  w.BeginObject();
  w.Field("configId", v.ConfigID).Field("battleDay", v.BattleDay).Field("season", v.Season);
  TimeField(w, "stopSignUpAt", v.StopSignUpAt);
  w.Field("teamAPeriod", v.TeamAPeriod).Field("teamBPeriod", v.TeamBPeriod);
  TimeField(w, "teamAOpenAt", v.TeamAOpenAt);
  TimeField(w, "teamBOpenAt", v.TeamBOpenAt);
  w.Field("hadTeam2", v.HadTeam2);
  RecordsOmit(w, "slots", v.Slots);
  RecordsOmit(w, "participants", v.Participants);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, DesertSnapshot* v) {
  v->ConfigID = Int(j, "configId");
  v->BattleDay = Str(j, "battleDay");
  v->Season = Int(j, "season");
  v->StopSignUpAt = TimeOf(j, "stopSignUpAt");
  v->TeamAPeriod = Int(j, "teamAPeriod");
  v->TeamBPeriod = Int(j, "teamBPeriod");
  v->TeamAOpenAt = TimeOf(j, "teamAOpenAt");
  v->TeamBOpenAt = TimeOf(j, "teamBOpenAt");
  v->HadTeam2 = Bool(j, "hadTeam2");
  v->Slots = ReadRecords<DesertTimeSlot>(j, "slots");
  v->Participants = ReadRecords<DesertParticipant>(j, "participants");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void applyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at) {
  *period = matchup.BattlePeriod;
  for (const CanyonTimeSlot& slot : slots) {
    if (slot.Period == matchup.BattlePeriod) {
      *open_at = slot.StartAt;
      return;
    }
  }
}

}  // namespace ostvald::observe

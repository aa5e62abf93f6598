#include "observe/league.h"

#include <algorithm>

#include "observe/json_values.h"

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const LeagueSide& v) {
  w.BeginObject();
  w.Field("abbr", v.Abbr);
  OmitString(w, "name", v.Name);
  OmitInt(w, "serverId", v.ServerID);
  OmitInt(w, "score", v.Score);
  OmitInt(w, "daysWon", v.DaysWon);
  OmitInt(w, "winScore", v.WinScore);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueSide* v) {
  v->Abbr = Str(j, "abbr");
  v->Name = Str(j, "name");
  v->ServerID = Int(j, "serverId");
  v->Score = Int(j, "score");
  v->DaysWon = Int(j, "daysWon");
  v->WinScore = Int(j, "winScore");
}

void WriteJSON(JsonWriter& w, const LeagueWeek& v) {
  w.BeginObject();
  w.Field("week", v.Week);
  WriteListOrNull(w, "pairings", v.Pairings, [&w](const std::vector<LeagueSide>& pairing) {
    w.BeginArray();
    for (const LeagueSide& side : pairing) WriteJSON(w, side);
    w.EndArray();
  });
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueWeek* v) {
  v->Week = Int(j, "week");
  v->Pairings.clear();
  const Json& pairings = base::JsonMember(j, "pairings");
  if (pairings.is_array()) {
    for (const Json& pairing : pairings) {
      if (!pairing.is_array()) continue;
      std::vector<LeagueSide> sides;
      for (const Json& s : pairing) {
        if (!s.is_object()) continue;
        ReadJSON(s, &sides.emplace_back());
      }
      v->Pairings.push_back(std::move(sides));
    }
  }
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueStanding& v) {
  w.BeginObject();
  w.Field("abbr", v.Abbr);
  OmitString(w, "name", v.Name);
  OmitInt(w, "serverId", v.ServerID);
  OmitInt(w, "position", v.Position);
  WriteListOmit(w, "results", v.Results, [&w](const std::string& r) { w.String(r); });
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueStanding* v) {
  v->Abbr = Str(j, "abbr");
  v->Name = Str(j, "name");
  v->ServerID = Int(j, "serverId");
  v->Position = Int(j, "position");
  v->Results.clear();
  const Json& results = base::JsonMember(j, "results");
  if (results.is_array())
    for (const Json& r : results) v->Results.push_back(r.is_string() ? r.get<std::string>() : std::string());
}

void WriteJSON(JsonWriter& w, const LeagueStandingsSnapshot& v) {
  w.BeginObject();
  OmitString(w, "group", v.Group);
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueStandingsSnapshot* v) {
  v->Group = Str(j, "group");
  v->Rows = ReadRecords<LeagueStanding>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueOpponent& v) {
  w.BeginObject();
  w.Field("abbr", v.Abbr);
  OmitString(w, "name", v.Name);
  OmitInt(w, "server", v.Server);
  OmitInt(w, "power", v.Power);
  OmitInt(w, "members", v.Members);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueOpponent* v) {
  v->Abbr = Str(j, "abbr");
  v->Name = Str(j, "name");
  v->Server = Int(j, "server");
  v->Power = Int(j, "power");
  v->Members = Int(j, "members");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueSnapshot& v) {
  w.BeginObject();
  RecordsOmit(w, "weeks", v.Weeks);
  w.Key("standings");
  WriteJSON(w, v.Standings);
  if (v.Opponent.has_value()) {
    w.Key("opponent");
    WriteJSON(w, *v.Opponent);
  }
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueSnapshot* v) {
  v->Weeks = ReadRecords<LeagueWeek>(j, "weeks");
  ReadJSON(base::JsonMember(j, "standings"), &v->Standings);
  const Json& opponent = base::JsonMember(j, "opponent");
  v->Opponent.reset();
  if (opponent.is_object()) ReadJSON(opponent, &v->Opponent.emplace());
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const TrainSeen& v) {
  w.BeginObject();
  w.Field("ownerUid", v.OwnerUID).Field("ownerName", v.OwnerName);
  OmitInt(w, "buyFlag", v.BuyFlag);
  OmitInt(w, "sendTime", v.SendTime);
  OmitString(w, "vipUid", v.VipUID);
  OmitString(w, "vipName", v.VipName);
  OmitInt(w, "vipType", v.VipType);
  w.EndObject();
}

void ReadJSON(const Json& j, TrainSeen* v) {
  v->OwnerUID = Str(j, "ownerUid");
  v->OwnerName = Str(j, "ownerName");
  v->BuyFlag = Int(j, "buyFlag");
  v->SendTime = Int(j, "sendTime");
  v->VipUID = Str(j, "vipUid");
  v->VipName = Str(j, "vipName");
  v->VipType = Int(j, "vipType");
}

void WriteJSON(JsonWriter& w, const TrainsSnapshot& v) {
  w.BeginObject();
  RecordsOrNull(w, "trains", v.Trains);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, TrainsSnapshot* v) {
  v->Trains = ReadRecords<TrainSeen>(j, "trains");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const TruckSeen& v) {
  w.BeginObject();
  OmitString(w, "uuid", v.UUID);
  w.Field("ownerUid", v.OwnerUID).Field("ownerName", v.OwnerName);
  OmitString(w, "abbr", v.Abbr);
  OmitString(w, "allianceId", v.AllianceID);
  OmitInt(w, "serverId", v.ServerID);
  OmitInt(w, "level", v.Level);
  OmitInt(w, "buyFlag", v.BuyFlag);
  OmitInt(w, "type", v.Type);
  OmitInt(w, "sendTime", v.SendTime);
  OmitInt(w, "arriveTime", v.ArriveTime);
  OmitInt(w, "completeness", v.Completeness);
  OmitBool(w, "own", v.Own);
  w.EndObject();
}

void ReadJSON(const Json& j, TruckSeen* v) {
  v->UUID = Str(j, "uuid");
  v->OwnerUID = Str(j, "ownerUid");
  v->OwnerName = Str(j, "ownerName");
  v->Abbr = Str(j, "abbr");
  v->AllianceID = Str(j, "allianceId");
  v->ServerID = Int(j, "serverId");
  v->Level = Int(j, "level");
  v->BuyFlag = Int(j, "buyFlag");
  v->Type = Int(j, "type");
  v->SendTime = Int(j, "sendTime");
  v->ArriveTime = Int(j, "arriveTime");
  v->Completeness = Int(j, "completeness");
  v->Own = Bool(j, "own");
}

void WriteJSON(JsonWriter& w, const TrucksSnapshot& v) {
  w.BeginObject();
  RecordsOmit(w, "board", v.Board);
  RecordsOmit(w, "own", v.Own);
  OmitInt(w, "dailySendCount", v.DailySend);
  OmitInt(w, "dailyRobCount", v.DailyRob);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, TrucksSnapshot* v) {
  v->Board = ReadRecords<TruckSeen>(j, "board");
  v->Own = ReadRecords<TruckSeen>(j, "own");
  v->DailySend = Int(j, "dailySendCount");
  v->DailyRob = Int(j, "dailyRobCount");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

std::vector<std::string> splitSemi(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> roundResults(std::string_view round_result) {
  std::vector<std::string> out;
  for (const std::string& piece : splitSemi(round_result)) out.push_back(piece == "1" ? "W" : piece == "0" ? "L" : "");
  return out;
}

std::optional<TrainSeen> trainFromJSON(const Json& obj) {
  TrainSeen t;
  t.OwnerName = jsonString(jsonMember(obj, "name"));
  t.OwnerUID = std::to_string(jsonNumber(jsonMember(obj, "ownerId")));
  if (t.OwnerName.empty() || t.OwnerUID == "0") return std::nullopt;
  t.BuyFlag = jsonNumber(jsonMember(obj, "buyFlag"));
  t.SendTime = jsonNumber(jsonMember(obj, "sendTime"));
  if (const Json* vip = jsonMember(obj, "vipInfo"); vip != nullptr && vip->is_object()) {
    t.VipUID = std::to_string(jsonNumber(jsonMember(*vip, "uid")));
    if (t.VipUID == "0") t.VipUID.clear();
    t.VipName = jsonString(jsonMember(*vip, "name"));
    t.VipType = jsonNumber(jsonMember(*vip, "vipType"));
  }
  return t;
}

void upsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week) {
  for (LeagueWeek& w : *weeks) {
    if (w.Week == week.Week) {
      w = std::move(week);
      return;
    }
  }
  weeks->push_back(std::move(week));
}

void replaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train) {
  std::erase_if(*trains, [&](const TrainSeen& t) { return t.OwnerUID == train.OwnerUID; });
  trains->push_back(std::move(train));
}

void replaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck) {
  std::erase_if(*own, [&](const TruckSeen& t) {
    return (!truck.UUID.empty() && t.UUID == truck.UUID) ||
           (t.OwnerUID == truck.OwnerUID && t.SendTime == truck.SendTime);
  });
  own->push_back(std::move(truck));
}

}  // namespace ostvald::observe

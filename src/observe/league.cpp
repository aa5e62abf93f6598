#include "observe/league.h"

#include <algorithm>

#include "observe/json_values.h"

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const LeagueSide& v) {
  w.BeginObject();
  w.Field("abbr", v.abbr);
  OmitString(w, "name", v.name);
  OmitInt(w, "serverId", v.server_id);
  OmitInt(w, "score", v.score);
  OmitInt(w, "daysWon", v.days_won);
  OmitInt(w, "winScore", v.win_score);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueSide* v) {
  v->abbr = Str(j, "abbr");
  v->name = Str(j, "name");
  v->server_id = Int(j, "serverId");
  v->score = Int(j, "score");
  v->days_won = Int(j, "daysWon");
  v->win_score = Int(j, "winScore");
}

void WriteJSON(JsonWriter& w, const LeagueWeek& v) {
  w.BeginObject();
  w.Field("week", v.week);
  WriteListOrNull(w, "pairings", v.pairings, [&w](const std::vector<LeagueSide>& pairing) {
    w.BeginArray();
    for (const LeagueSide& side : pairing) WriteJSON(w, side);
    w.EndArray();
  });
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueWeek* v) {
  v->week = Int(j, "week");
  v->pairings.clear();
  const Json& pairings = base::JsonMember(j, "pairings");
  if (pairings.is_array()) {
    for (const Json& pairing : pairings) {
      if (!pairing.is_array()) continue;
      std::vector<LeagueSide> sides;
      for (const Json& s : pairing) {
        if (!s.is_object()) continue;
        ReadJSON(s, &sides.emplace_back());
      }
      v->pairings.push_back(std::move(sides));
    }
  }
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueStanding& v) {
  w.BeginObject();
  w.Field("abbr", v.abbr);
  OmitString(w, "name", v.name);
  OmitInt(w, "serverId", v.server_id);
  OmitInt(w, "position", v.position);
  WriteListOmit(w, "results", v.results, [&w](const std::string& r) { w.String(r); });
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueStanding* v) {
  v->abbr = Str(j, "abbr");
  v->name = Str(j, "name");
  v->server_id = Int(j, "serverId");
  v->position = Int(j, "position");
  v->results.clear();
  const Json& results = base::JsonMember(j, "results");
  if (results.is_array())
    for (const Json& r : results) v->results.push_back(r.is_string() ? r.get<std::string>() : std::string());
}

void WriteJSON(JsonWriter& w, const LeagueStandingsSnapshot& v) {
  w.BeginObject();
  OmitString(w, "group", v.group);
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueStandingsSnapshot* v) {
  v->group = Str(j, "group");
  v->rows = ReadRecords<LeagueStanding>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueOpponent& v) {
  w.BeginObject();
  w.Field("abbr", v.abbr);
  OmitString(w, "name", v.name);
  OmitInt(w, "server", v.server);
  OmitInt(w, "power", v.power);
  OmitInt(w, "members", v.members);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueOpponent* v) {
  v->abbr = Str(j, "abbr");
  v->name = Str(j, "name");
  v->server = Int(j, "server");
  v->power = Int(j, "power");
  v->members = Int(j, "members");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const LeagueSnapshot& v) {
  w.BeginObject();
  RecordsOmit(w, "weeks", v.weeks);
  w.Key("standings");
  WriteJSON(w, v.standings);
  if (v.opponent.has_value()) {
    w.Key("opponent");
    WriteJSON(w, *v.opponent);
  }
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, LeagueSnapshot* v) {
  v->weeks = ReadRecords<LeagueWeek>(j, "weeks");
  ReadJSON(base::JsonMember(j, "standings"), &v->standings);
  const Json& opponent = base::JsonMember(j, "opponent");
  v->opponent.reset();
  if (opponent.is_object()) ReadJSON(opponent, &v->opponent.emplace());
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const TrainSeen& v) {
  w.BeginObject();
  w.Field("ownerUid", v.owner_uid).Field("ownerName", v.owner_name);
  OmitInt(w, "buyFlag", v.buy_flag);
  OmitInt(w, "sendTime", v.send_time);
  OmitString(w, "vipUid", v.vip_uid);
  OmitString(w, "vipName", v.vip_name);
  OmitInt(w, "vipType", v.vip_type);
  w.EndObject();
}

void ReadJSON(const Json& j, TrainSeen* v) {
  v->owner_uid = Str(j, "ownerUid");
  v->owner_name = Str(j, "ownerName");
  v->buy_flag = Int(j, "buyFlag");
  v->send_time = Int(j, "sendTime");
  v->vip_uid = Str(j, "vipUid");
  v->vip_name = Str(j, "vipName");
  v->vip_type = Int(j, "vipType");
}

void WriteJSON(JsonWriter& w, const TrainsSnapshot& v) {
  w.BeginObject();
  RecordsOrNull(w, "trains", v.trains);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, TrainsSnapshot* v) {
  v->trains = ReadRecords<TrainSeen>(j, "trains");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const TruckSeen& v) {
  w.BeginObject();
  OmitString(w, "uuid", v.uuid);
  w.Field("ownerUid", v.owner_uid).Field("ownerName", v.owner_name);
  OmitString(w, "abbr", v.abbr);
  OmitString(w, "allianceId", v.alliance_id);
  OmitInt(w, "serverId", v.server_id);
  OmitInt(w, "level", v.level);
  OmitInt(w, "buyFlag", v.buy_flag);
  OmitInt(w, "type", v.type);
  OmitInt(w, "sendTime", v.send_time);
  OmitInt(w, "arriveTime", v.arrive_time);
  OmitInt(w, "completeness", v.completeness);
  OmitBool(w, "own", v.own);
  w.EndObject();
}

void ReadJSON(const Json& j, TruckSeen* v) {
  v->uuid = Str(j, "uuid");
  v->owner_uid = Str(j, "ownerUid");
  v->owner_name = Str(j, "ownerName");
  v->abbr = Str(j, "abbr");
  v->alliance_id = Str(j, "allianceId");
  v->server_id = Int(j, "serverId");
  v->level = Int(j, "level");
  v->buy_flag = Int(j, "buyFlag");
  v->type = Int(j, "type");
  v->send_time = Int(j, "sendTime");
  v->arrive_time = Int(j, "arriveTime");
  v->completeness = Int(j, "completeness");
  v->own = Bool(j, "own");
}

void WriteJSON(JsonWriter& w, const TrucksSnapshot& v) {
  w.BeginObject();
  RecordsOmit(w, "board", v.board);
  RecordsOmit(w, "own", v.own);
  OmitInt(w, "dailySendCount", v.daily_send);
  OmitInt(w, "dailyRobCount", v.daily_rob);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, TrucksSnapshot* v) {
  v->board = ReadRecords<TruckSeen>(j, "board");
  v->own = ReadRecords<TruckSeen>(j, "own");
  v->daily_send = Int(j, "dailySendCount");
  v->daily_rob = Int(j, "dailyRobCount");
  v->updated_at = TimeOf(j, "updatedAt");
}

std::vector<std::string> SplitSemi(std::string_view text) {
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

std::vector<std::string> RoundResults(std::string_view round_result) {
  std::vector<std::string> out;
  for (const std::string& piece : SplitSemi(round_result)) out.push_back(piece == "1" ? "W" : piece == "0" ? "L" : "");
  return out;
}

std::optional<TrainSeen> TrainFromJSON(const Json& obj) {
  TrainSeen t;
  t.owner_name = JsonString(JsonMember(obj, "name"));
  t.owner_uid = std::to_string(JsonNumber(JsonMember(obj, "ownerId")));
  if (t.owner_name.empty() || t.owner_uid == "0") return std::nullopt;
  t.buy_flag = JsonNumber(JsonMember(obj, "buyFlag"));
  t.send_time = JsonNumber(JsonMember(obj, "sendTime"));
  if (const Json* vip = JsonMember(obj, "vipInfo"); vip != nullptr && vip->is_object()) {
    t.vip_uid = std::to_string(JsonNumber(JsonMember(*vip, "uid")));
    if (t.vip_uid == "0") t.vip_uid.clear();
    t.vip_name = JsonString(JsonMember(*vip, "name"));
    t.vip_type = JsonNumber(JsonMember(*vip, "vipType"));
  }
  return t;
}

void UpsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week) {
  for (LeagueWeek& w : *weeks) {
    if (w.week == week.week) {
      w = std::move(week);
      return;
    }
  }
  weeks->push_back(std::move(week));
}

void ReplaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train) {
  std::erase_if(*trains, [&](const TrainSeen& t) { return t.owner_uid == train.owner_uid; });
  trains->push_back(std::move(train));
}

void ReplaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck) {
  std::erase_if(*own, [&](const TruckSeen& t) {
    return (!truck.uuid.empty() && t.uuid == truck.uuid) ||
           (t.owner_uid == truck.owner_uid && t.send_time == truck.send_time);
  });
  own->push_back(std::move(truck));
}

}  // namespace ostvald::observe

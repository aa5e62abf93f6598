#include "observe/boards.h"

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const MemberStatsRow& v) {
  w.BeginObject();
  w.Field("uid", v.uid).Field("name", v.name);
  w.Field("dailyDonation", v.daily_donation).Field("weeklyDonation", v.weekly_donation);
  OmitInt(w, "power", v.power);
  OmitInt(w, "kills", v.kills);
  OmitInt(w, "hqLevel", v.hq_level);
  OmitInt(w, "allianceRank", v.alliance_rank);
  OmitInt(w, "professionCode", v.profession_code);
  OmitInt(w, "professionLevel", v.profession_level);
  w.EndObject();
}

void ReadJSON(const Json& j, MemberStatsRow* v) {
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->daily_donation = Int(j, "dailyDonation");
  v->weekly_donation = Int(j, "weeklyDonation");
  v->power = Int(j, "power");
  v->kills = Int(j, "kills");
  v->hq_level = Int(j, "hqLevel");
  v->alliance_rank = Int(j, "allianceRank");
  v->profession_code = Int(j, "professionCode");
  v->profession_level = Int(j, "professionLevel");
}

void WriteJSON(JsonWriter& w, const MemberListSnapshot& v) {
  w.BeginObject();
  OmitString(w, "allianceId", v.alliance_id);
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, MemberListSnapshot* v) {
  v->alliance_id = Str(j, "allianceId");
  v->rows = ReadRecords<MemberStatsRow>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DonationDaySnapshot& v) {
  w.BeginObject();
  w.Field("weekday", v.weekday);
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, DonationDaySnapshot* v) {
  v->weekday = int(Int(j, "weekday"));
  v->rows = ReadRecords<MemberStatsRow>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DonationWeekSnapshot& v) {
  w.BeginObject();
  w.Field("monday", v.monday);
  w.Key("days");
  WriteIntKeyed(w, v.days, [&w](const DonationDaySnapshot& d) { WriteJSON(w, d); });
  w.EndObject();
}

void ReadJSON(const Json& j, DonationWeekSnapshot* v) {
  v->monday = Str(j, "monday");
  v->days.clear();
  for (const auto& [day, value] : IntKeyed(base::JsonMember(j, "days"))) ReadJSON(*value, &v->days[int(day)]);
}

void WriteJSON(JsonWriter& w, const DonationWeekMap& v) {
  w.BeginObject();
  for (const auto& [key, week] : v) {
    w.Key(key);
    WriteJSON(w, week);
  }
  w.EndObject();
}

void ReadJSON(const Json& j, DonationWeekMap* v) {
  v->clear();
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_object()) ReadJSON(*it, &(*v)[it.key()]);
}

void WriteJSON(JsonWriter& w, const VSRow& v) {
  w.BeginObject();
  w.Field("uid", v.uid).Field("name", v.name);
  OmitString(w, "abbr", v.abbr);
  OmitString(w, "alName", v.al_name);
  OmitString(w, "aid", v.aid);
  w.Field("score", v.score);
  w.EndObject();
}

void ReadJSON(const Json& j, VSRow* v) {
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->abbr = Str(j, "abbr");
  v->al_name = Str(j, "alName");
  v->aid = Str(j, "aid");
  v->score = Int(j, "score");
}

void WriteJSON(JsonWriter& w, const VSDaySnapshot& v) {
  w.BeginObject();
  w.Field("day", v.day);
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, VSDaySnapshot* v) {
  v->day = int(Int(j, "day"));
  v->rows = ReadRecords<VSRow>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const VSDayMap& v) {
  WriteIntKeyed(w, v, [&w](const VSDaySnapshot& d) { WriteJSON(w, d); });
}

void ReadJSON(const Json& j, VSDayMap* v) {
  v->clear();
  for (const auto& [day, value] : IntKeyed(j)) ReadJSON(*value, &(*v)[int(day)]);
}

void WriteJSON(JsonWriter& w, const VSWeekSnapshot& v) {
  w.BeginObject();
  w.Field("monday", v.monday);
  w.Key("days");
  WriteJSON(w, v.days);
  w.EndObject();
}

void ReadJSON(const Json& j, VSWeekSnapshot* v) {
  v->monday = Str(j, "monday");
  ReadJSON(base::JsonMember(j, "days"), &v->days);
}

void WriteJSON(JsonWriter& w, const VSWeekMap& v) {
  w.BeginObject();
  for (const auto& [key, week] : v) {
    w.Key(key);
    WriteJSON(w, week);
  }
  w.EndObject();
}

void ReadJSON(const Json& j, VSWeekMap* v) {
  v->clear();
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_object()) ReadJSON(*it, &(*v)[it.key()]);
}

void WriteJSON(JsonWriter& w, const AlliancePowerRow& v) {
  w.BeginObject();
  w.Field("position", v.position).Field("abbr", v.abbr);
  OmitString(w, "name", v.name);
  OmitInt(w, "power", v.power);
  OmitInt(w, "kills", v.kills);
  OmitInt(w, "members", v.members);
  OmitInt(w, "server", v.server);
  w.EndObject();
}

void ReadJSON(const Json& j, AlliancePowerRow* v) {
  v->position = int(Int(j, "position"));
  v->abbr = Str(j, "abbr");
  v->name = Str(j, "name");
  v->power = Int(j, "power");
  v->kills = Int(j, "kills");
  v->members = Int(j, "members");
  v->server = Int(j, "server");
}

void WriteJSON(JsonWriter& w, const AlliancePowerBoard& v) {
  w.BeginObject();
  w.Field("serverId", v.server_id);
  OmitString(w, "source", v.source);
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, AlliancePowerBoard* v) {
  v->server_id = Int(j, "serverId");
  v->source = Str(j, "source");
  v->rows = ReadRecords<AlliancePowerRow>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const SkysharkRow& v) {
  w.BeginObject();
  OmitInt(w, "rank", v.rank);
  OmitString(w, "uid", v.uid);
  w.Field("name", v.name).Field("damage", v.damage);
  OmitBool(w, "achieved", v.achieved);
  w.EndObject();
}

void ReadJSON(const Json& j, SkysharkRow* v) {
  v->rank = Int(j, "rank");
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->damage = Int(j, "damage");
  v->achieved = Bool(j, "achieved");
}

void WriteJSON(JsonWriter& w, const SkysharkBoard& v) {
  w.BeginObject();
  RecordsOrNull(w, "rows", v.rows);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, SkysharkBoard* v) {
  v->rows = ReadRecords<SkysharkRow>(j, "rows");
  v->updated_at = TimeOf(j, "updatedAt");
}

void TrimDonationWeeks(DonationWeekMap* weeks) {
  while (weeks->size() > kMaxDonationWeeks) weeks->erase(weeks->begin());
}

}  // namespace ostvald::observe

#include "observe/boards.h"

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const MemberStatsRow& v) {
  w.BeginObject();
  w.Field("uid", v.UID).Field("name", v.Name);
  w.Field("dailyDonation", v.DailyDonation).Field("weeklyDonation", v.WeeklyDonation);
  OmitInt(w, "power", v.Power);
  OmitInt(w, "kills", v.Kills);
  OmitInt(w, "hqLevel", v.HQLevel);
  OmitInt(w, "allianceRank", v.AllianceRank);
  OmitInt(w, "professionCode", v.ProfessionCode);
  OmitInt(w, "professionLevel", v.ProfessionLevel);
  w.EndObject();
}

void ReadJSON(const Json& j, MemberStatsRow* v) {
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->DailyDonation = Int(j, "dailyDonation");
  v->WeeklyDonation = Int(j, "weeklyDonation");
  v->Power = Int(j, "power");
  v->Kills = Int(j, "kills");
  v->HQLevel = Int(j, "hqLevel");
  v->AllianceRank = Int(j, "allianceRank");
  v->ProfessionCode = Int(j, "professionCode");
  v->ProfessionLevel = Int(j, "professionLevel");
}

void WriteJSON(JsonWriter& w, const MemberListSnapshot& v) {
  w.BeginObject();
  OmitString(w, "allianceId", v.AllianceID);
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, MemberListSnapshot* v) {
  v->AllianceID = Str(j, "allianceId");
  v->Rows = ReadRecords<MemberStatsRow>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DonationDaySnapshot& v) {
  w.BeginObject();
  w.Field("weekday", v.Weekday);
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, DonationDaySnapshot* v) {
  v->Weekday = int(Int(j, "weekday"));
  v->Rows = ReadRecords<MemberStatsRow>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const DonationWeekSnapshot& v) {
  w.BeginObject();
  w.Field("monday", v.Monday);
  w.Key("days");
  WriteIntKeyed(w, v.Days, [&w](const DonationDaySnapshot& d) { WriteJSON(w, d); });
  w.EndObject();
}

void ReadJSON(const Json& j, DonationWeekSnapshot* v) {
  v->Monday = Str(j, "monday");
  v->Days.clear();
  for (const auto& [day, value] : IntKeyed(base::JsonMember(j, "days"))) ReadJSON(*value, &v->Days[int(day)]);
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
  w.Field("uid", v.UID).Field("name", v.Name);
  OmitString(w, "abbr", v.Abbr);
  OmitString(w, "alName", v.AlName);
  OmitString(w, "aid", v.AID);
  w.Field("score", v.Score);
  w.EndObject();
}

void ReadJSON(const Json& j, VSRow* v) {
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->Abbr = Str(j, "abbr");
  v->AlName = Str(j, "alName");
  v->AID = Str(j, "aid");
  v->Score = Int(j, "score");
}

void WriteJSON(JsonWriter& w, const VSDaySnapshot& v) {
  w.BeginObject();
  w.Field("day", v.Day);
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, VSDaySnapshot* v) {
  v->Day = int(Int(j, "day"));
  v->Rows = ReadRecords<VSRow>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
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
  w.Field("monday", v.Monday);
  w.Key("days");
  WriteJSON(w, v.Days);
  w.EndObject();
}

void ReadJSON(const Json& j, VSWeekSnapshot* v) {
  v->Monday = Str(j, "monday");
  ReadJSON(base::JsonMember(j, "days"), &v->Days);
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
  w.Field("position", v.Position).Field("abbr", v.Abbr);
  OmitString(w, "name", v.Name);
  OmitInt(w, "power", v.Power);
  OmitInt(w, "kills", v.Kills);
  OmitInt(w, "members", v.Members);
  OmitInt(w, "server", v.Server);
  w.EndObject();
}

void ReadJSON(const Json& j, AlliancePowerRow* v) {
  v->Position = int(Int(j, "position"));
  v->Abbr = Str(j, "abbr");
  v->Name = Str(j, "name");
  v->Power = Int(j, "power");
  v->Kills = Int(j, "kills");
  v->Members = Int(j, "members");
  v->Server = Int(j, "server");
}

void WriteJSON(JsonWriter& w, const AlliancePowerBoard& v) {
  w.BeginObject();
  w.Field("serverId", v.ServerID);
  OmitString(w, "source", v.Source);
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, AlliancePowerBoard* v) {
  v->ServerID = Int(j, "serverId");
  v->Source = Str(j, "source");
  v->Rows = ReadRecords<AlliancePowerRow>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const SkysharkRow& v) {
  w.BeginObject();
  OmitInt(w, "rank", v.Rank);
  OmitString(w, "uid", v.UID);
  w.Field("name", v.Name).Field("damage", v.Damage);
  OmitBool(w, "achieved", v.Achieved);
  w.EndObject();
}

void ReadJSON(const Json& j, SkysharkRow* v) {
  v->Rank = Int(j, "rank");
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->Damage = Int(j, "damage");
  v->Achieved = Bool(j, "achieved");
}

void WriteJSON(JsonWriter& w, const SkysharkBoard& v) {
  w.BeginObject();
  RecordsOrNull(w, "rows", v.Rows);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, SkysharkBoard* v) {
  v->Rows = ReadRecords<SkysharkRow>(j, "rows");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void trimDonationWeeks(DonationWeekMap* weeks) {
  while (weeks->size() > kMaxDonationWeeks) weeks->erase(weeks->begin());
}

}  // namespace ostvald::observe

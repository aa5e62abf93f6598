#include "observe/observation.h"

#include <cmath>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace ostvald::observe {
namespace {

using base::Json;
using base::JsonWriter;

void OmitString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
void OmitInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
void OmitBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Field(key, true);
}

void WriteHero(JsonWriter& w, const Hero& h) {
  w.BeginObject();
  w.Field("heroId", h.HeroID).Field("level", h.Level).Field("tier", h.Tier).Field("position", h.Position);
  OmitInt(w, "rankLevel", h.RankLevel);
  OmitInt(w, "stars", h.Stars);
  OmitInt(w, "starProgress", h.StarProgress);
  if (!h.Skills.empty()) {
    w.Key("skills").BeginArray();
    for (const Skill& s : h.Skills) w.BeginObject().Field("skillId", s.SkillID).Field("level", s.Level).EndObject();
    w.EndArray();
  }
  w.EndObject();
}

bool RawDecodedEmpty(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Integer members read leniently: a float in the line (hand-written files) is truncated.
int64_t Int(const Json& j, std::string_view key) { return base::JsonInt(j, key); }

}  // namespace

std::string ObservationJSON(const Observation& o) {
  JsonWriter w;
  w.BeginObject();
  w.Field("timestamp", base::FormatRFC3339Nano(o.Timestamp));
  w.Field("command", o.Command);
  w.Field("relationship", o.Relationship);
  w.Field("allianceConfirmed", o.AllianceConfirmed);
  OmitString(w, "ownerUid", o.OwnerUID);
  OmitString(w, "ownerName", o.OwnerName);
  OmitInt(w, "playerServer", o.PlayerServer);
  OmitInt(w, "ownerHqLevel", o.OwnerHQLevel);
  OmitString(w, "ownerIcon", o.OwnerIcon);
  OmitInt(w, "ownerIconVer", o.OwnerIconVer);
  OmitString(w, "allianceId", o.AllianceID);
  OmitString(w, "allianceName", o.AllianceName);
  OmitString(w, "allianceAbbr", o.AllianceAbbr);
  OmitString(w, "allianceIcon", o.AllianceIcon);
  OmitString(w, "uuid", o.UUID);
  OmitString(w, "teamUuid", o.TeamUUID);
  OmitInt(w, "marchType", o.MarchType);
  OmitInt(w, "marchTarget", o.MarchTarget);
  OmitBool(w, "marchTargetPresent", o.MarchTargetPresent);
  OmitString(w, "source", o.Source);
  OmitString(w, "destination", o.Destination);
  OmitString(w, "path", o.Path);
  OmitInt(w, "status", o.Status);
  OmitInt(w, "startTime", o.StartTime);
  OmitInt(w, "endTime", o.EndTime);
  OmitInt(w, "power", o.Power);
  OmitInt(w, "curHp", o.CurHP);
  OmitInt(w, "maxHp", o.MaxHP);
  if (o.HealthPercent != 0) w.Field("healthPercent", o.HealthPercent);
  OmitInt(w, "squadSlot", o.SquadSlot);
  OmitInt(w, "formationPreset", o.FormationPreset);
  OmitInt(w, "droneType", o.DroneType);
  OmitInt(w, "droneLevel", o.DroneLevel);
  OmitBool(w, "dominatorPresent", o.DominatorPresent);
  OmitInt(w, "dominatorType", o.DominatorType);
  OmitInt(w, "dominatorLevel", o.DominatorLevel);
  OmitString(w, "dominatorRawBase64", o.DominatorRawBase64);
  if (!o.Heroes.empty()) {
    w.Key("heroes").BeginArray();
    for (const Hero& h : o.Heroes) WriteHero(w, h);
    w.EndArray();
  }
  OmitString(w, "armyInfoRawBase64", o.ArmyInfoRawBase64);
  OmitString(w, "formationSource", o.FormationSource);
  OmitString(w, "marchKind", o.MarchKind);
  OmitBool(w, "isTruck", o.IsTruck);
  if (!RawDecodedEmpty(o.RawDecoded)) w.Key("rawDecoded").Value(o.RawDecoded);
  OmitInt(w, "confirmedPower", o.ConfirmedPower);
  OmitBool(w, "confirmedVerified", o.ConfirmedVerified);
  OmitString(w, "peakObservationId", o.PeakObservationID);
  w.EndObject();
  return w.Take();
}

namespace {

// Numbers inside rawDecoded read back as floating-point values, whatever their text.
Json NumbersAsDoubles(Json v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_object() || v.is_array())
    for (auto& e : v) e = NumbersAsDoubles(std::move(e));
  return v;
}

}  // namespace

base::Result<Observation> ParseObservationLine(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail("observation line is not a JSON object");
  Observation o;
  const std::string ts = base::JsonString(j, "timestamp");
  if (!ts.empty()) {
    auto t = base::ParseRFC3339(ts);
    if (!t) return std::unexpected(base::Error::Wrap("timestamp", t.error()));
    o.Timestamp = *t;
  }
  o.Command = base::JsonString(j, "command");
  o.Relationship = base::JsonString(j, "relationship");
  o.AllianceConfirmed = base::JsonBool(j, "allianceConfirmed");
  o.OwnerUID = base::JsonString(j, "ownerUid");
  o.OwnerName = base::JsonString(j, "ownerName");
  o.PlayerServer = Int(j, "playerServer");
  o.OwnerHQLevel = Int(j, "ownerHqLevel");
  o.OwnerIcon = base::JsonString(j, "ownerIcon");
  o.OwnerIconVer = Int(j, "ownerIconVer");
  o.AllianceID = base::JsonString(j, "allianceId");
  o.AllianceName = base::JsonString(j, "allianceName");
  o.AllianceAbbr = base::JsonString(j, "allianceAbbr");
  o.AllianceIcon = base::JsonString(j, "allianceIcon");
  o.UUID = base::JsonString(j, "uuid");
  o.TeamUUID = base::JsonString(j, "teamUuid");
  o.MarchType = Int(j, "marchType");
  o.MarchTarget = Int(j, "marchTarget");
  o.MarchTargetPresent = base::JsonBool(j, "marchTargetPresent");
  o.Source = base::JsonString(j, "source");
  o.Destination = base::JsonString(j, "destination");
  o.Path = base::JsonString(j, "path");
  o.Status = Int(j, "status");
  o.StartTime = Int(j, "startTime");
  o.EndTime = Int(j, "endTime");
  o.Power = Int(j, "power");
  o.CurHP = Int(j, "curHp");
  o.MaxHP = Int(j, "maxHp");
  o.HealthPercent = base::JsonDouble(j, "healthPercent");
  o.SquadSlot = Int(j, "squadSlot");
  o.FormationPreset = Int(j, "formationPreset");
  o.DroneType = Int(j, "droneType");
  o.DroneLevel = Int(j, "droneLevel");
  o.DominatorPresent = base::JsonBool(j, "dominatorPresent");
  o.DominatorType = Int(j, "dominatorType");
  o.DominatorLevel = Int(j, "dominatorLevel");
  o.DominatorRawBase64 = base::JsonString(j, "dominatorRawBase64");
  for (const Json& h : base::JsonMember(j, "heroes")) {
    if (!h.is_object()) continue;
    Hero hero{Int(h, "heroId"), Int(h, "level"), Int(h, "tier"), Int(h, "position"),
              Int(h, "rankLevel"), Int(h, "stars"), Int(h, "starProgress"), {}};
    for (const Json& s : base::JsonMember(h, "skills"))
      if (s.is_object()) hero.Skills.push_back({Int(s, "skillId"), Int(s, "level")});
    o.Heroes.push_back(std::move(hero));
  }
  o.ArmyInfoRawBase64 = base::JsonString(j, "armyInfoRawBase64");
  o.FormationSource = base::JsonString(j, "formationSource");
  o.MarchKind = base::JsonString(j, "marchKind");
  o.IsTruck = base::JsonBool(j, "isTruck");
  if (j.contains("rawDecoded")) o.RawDecoded = NumbersAsDoubles(j["rawDecoded"]);
  o.ConfirmedPower = Int(j, "confirmedPower");
  o.ConfirmedVerified = base::JsonBool(j, "confirmedVerified");
  o.PeakObservationID = base::JsonString(j, "peakObservationId");
  return o;
}

std::string IdentityJSON(const Identity& id) {
  JsonWriter w;
  w.BeginObject();
  OmitString(w, "uid", id.UID);
  OmitString(w, "name", id.Name);
  OmitString(w, "server", id.Server);
  OmitString(w, "allianceId", id.AllianceID);
  OmitString(w, "allianceName", id.AllianceName);
  OmitString(w, "allianceAbbr", id.AllianceAbbr);
  w.EndObject();
  return w.Take();
}

Identity IdentityFromJSON(const Json& j) {
  return {base::JsonString(j, "uid"),        base::JsonString(j, "name"),
          base::JsonString(j, "server"),     base::JsonString(j, "allianceId"),
          base::JsonString(j, "allianceName"), base::JsonString(j, "allianceAbbr")};
}

}  // namespace ostvald::observe

/*
 * Turns observation and identity records into compact JSON and back. Writing goes through a
 * JsonWriter in a fixed order, and the Omit helpers drop values equal to the default. Reading
 * looks the same keys up by name, so order does not matter there and a dropped key comes back as
 * its default. A new field therefore needs a line in both ObservationJson and ObservationFromJson,
 * or it is lost on a round trip. The hero and skill functions append to a writer owned by the
 * caller.
 */
#include "observe/observation.h"

#include <cmath>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "observe/json_values.h"

namespace ostvald::observe {
namespace {

using base::Json;
using base::JsonWriter;

void OmitString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
// A reader cannot tell a dropped zero from a missing key, so a field whose zero has a meaning
// needs a flag beside it, as `march_target` has.
void OmitInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
void OmitBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Field(key, true);
}


// Null, {} and [] count as empty. A bare 0 or false does not, and is still written.
bool RawDecodedEmpty(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Integer members read leniently: a float in the line (hand-written files) is truncated.
int64_t Int(const Json& j, std::string_view key) { return base::JsonInt(j, key); }

}  // namespace

// Both members are written even when zero, so a skill at level 0 stays visible as such.
void WriteSkills(base::JsonWriter& w, const std::vector<Skill>& skills) {
  w.BeginArray();
  for (const Skill& s : skills) w.BeginObject().Field("skillId", s.skill_id).Field("level", s.level).EndObject();
  w.EndArray();
}

void WriteHeroCore(base::JsonWriter& w, const Hero& h) {
  w.Field("heroId", h.hero_id).Field("level", h.level).Field("tier", h.tier).Field("position", h.position);
}

// The core four values appear even when zero; the rank, star and skill keys appear only when set.
// A hero with rank level 0 and no skills is thus an object of exactly four keys.
void WriteHero(base::JsonWriter& w, const Hero& h) {
  w.BeginObject();
  WriteHeroCore(w, h);
  OmitInt(w, "rankLevel", h.rank_level);
  OmitInt(w, "stars", h.stars);
  OmitInt(w, "starProgress", h.star_progress);
  if (!h.skills.empty()) {
    w.Key("skills");
    WriteSkills(w, h.skills);
  }
  w.EndObject();
}

// Writes a value and no key, so the caller must have written the key or be inside an array. An
// empty list becomes null here, whereas the observation line leaves its key out.
void WriteHeroesOrNull(base::JsonWriter& w, const std::vector<Hero>& heroes) {
  if (heroes.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Hero& h : heroes) WriteHero(w, h);
  w.EndArray();
}

// The first four keys are unconditional, so even an empty record gives a line with them. The order
// of the calls is the order of the keys, and moving one changes the text of every line that has
// that key.
std::string ObservationJson(const Observation& o) {
  JsonWriter w;
  w.BeginObject();
  w.Field("timestamp", base::FormatRfc3339Nano(o.timestamp));
  w.Field("command", o.command);
  w.Field("relationship", o.relationship);
  w.Field("allianceConfirmed", o.alliance_confirmed);
  OmitString(w, "ownerUid", o.owner_uid);
  OmitString(w, "ownerName", o.owner_name);
  OmitInt(w, "playerServer", o.player_server);
  OmitInt(w, "ownerHqLevel", o.owner_hq_level);
  OmitString(w, "ownerIcon", o.owner_icon);
  OmitInt(w, "ownerIconVer", o.owner_icon_ver);
  OmitString(w, "allianceId", o.alliance_id);
  OmitString(w, "allianceName", o.alliance_name);
  OmitString(w, "allianceAbbr", o.alliance_abbr);
  OmitString(w, "allianceIcon", o.alliance_icon);
  OmitString(w, "uuid", o.uuid);
  OmitString(w, "teamUuid", o.team_uuid);
  OmitInt(w, "marchType", o.march_type);
  OmitInt(w, "marchTarget", o.march_target);
  OmitBool(w, "marchTargetPresent", o.march_target_present);
  OmitString(w, "source", o.source);
  OmitString(w, "destination", o.destination);
  OmitString(w, "path", o.path);
  OmitInt(w, "status", o.status);
  OmitInt(w, "startTime", o.start_time);
  OmitInt(w, "endTime", o.end_time);
  OmitInt(w, "power", o.power);
  OmitInt(w, "curHp", o.cur_hp);
  OmitInt(w, "maxHp", o.max_hp);
  // Comparing with exactly 0 works because that is the untouched default. A computed health of 0
  // percent is left out as well, and `maxHp` then still shows that health was known.
  if (o.health_percent != 0) w.Field("healthPercent", o.health_percent);
  OmitInt(w, "squadSlot", o.squad_slot);
  OmitInt(w, "formationPreset", o.formation_preset);
  OmitInt(w, "droneType", o.drone_type);
  OmitInt(w, "droneLevel", o.drone_level);
  OmitBool(w, "dominatorPresent", o.dominator_present);
  OmitInt(w, "dominatorType", o.dominator_type);
  OmitInt(w, "dominatorLevel", o.dominator_level);
  OmitString(w, "dominatorRawBase64", o.dominator_raw_base64);
  // Written out here instead of through WriteHeroesOrNull, because an empty list must leave no
  // "heroes" key at all.
  if (!o.heroes.empty()) {
    w.Key("heroes").BeginArray();
    for (const Hero& h : o.heroes) WriteHero(w, h);
    w.EndArray();
  }
  OmitString(w, "armyInfoRawBase64", o.army_info_raw_base64);
  OmitString(w, "formationSource", o.formation_source);
  OmitString(w, "marchKind", o.march_kind);
  OmitBool(w, "isTruck", o.is_truck);
  if (!RawDecodedEmpty(o.raw_decoded)) w.Key("rawDecoded").Value(o.raw_decoded);
  OmitInt(w, "confirmedPower", o.confirmed_power);
  OmitBool(w, "confirmedVerified", o.confirmed_verified);
  OmitString(w, "peakObservationId", o.peak_observation_id);
  w.EndObject();
  return w.Take();
}

// The parsed tree is a local that is not needed afterwards, so ObservationFromJson is free to move
// parts out of it.
base::Result<Observation> ParseObservationLine(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed) return std::unexpected(parsed.error());
  return ObservationFromJson(*parsed);
}

// Only a non-object or an unreadable timestamp is an error; other members are read leniently, so a
// power of "bad" becomes 0. The argument is not const because "rawDecoded" is moved out of it, so
// callers must not rely on that member afterwards.
base::Result<Observation> ObservationFromJson(Json& j) {
  if (!j.is_object()) return base::Fail("observation line is not a JSON object");
  Observation o;
  const std::string ts = base::JsonString(j, "timestamp");
  // A missing timestamp leaves the zero time in place, but text that is present has to parse.
  if (!ts.empty()) {
    auto t = base::ParseRfc3339(ts);
    if (!t) return std::unexpected(base::Error::Wrap("timestamp", t.error()));
    o.timestamp = *t;
  }
  o.command = base::JsonString(j, "command");
  o.relationship = base::JsonString(j, "relationship");
  o.alliance_confirmed = base::JsonBool(j, "allianceConfirmed");
  o.owner_uid = base::JsonString(j, "ownerUid");
  o.owner_name = base::JsonString(j, "ownerName");
  o.player_server = Int(j, "playerServer");
  o.owner_hq_level = Int(j, "ownerHqLevel");
  o.owner_icon = base::JsonString(j, "ownerIcon");
  o.owner_icon_ver = Int(j, "ownerIconVer");
  o.alliance_id = base::JsonString(j, "allianceId");
  o.alliance_name = base::JsonString(j, "allianceName");
  o.alliance_abbr = base::JsonString(j, "allianceAbbr");
  o.alliance_icon = base::JsonString(j, "allianceIcon");
  o.uuid = base::JsonString(j, "uuid");
  o.team_uuid = base::JsonString(j, "teamUuid");
  o.march_type = Int(j, "marchType");
  o.march_target = Int(j, "marchTarget");
  o.march_target_present = base::JsonBool(j, "marchTargetPresent");
  o.source = base::JsonString(j, "source");
  o.destination = base::JsonString(j, "destination");
  o.path = base::JsonString(j, "path");
  o.status = Int(j, "status");
  o.start_time = Int(j, "startTime");
  o.end_time = Int(j, "endTime");
  o.power = Int(j, "power");
  o.cur_hp = Int(j, "curHp");
  o.max_hp = Int(j, "maxHp");
  o.health_percent = base::JsonDouble(j, "healthPercent");
  o.squad_slot = Int(j, "squadSlot");
  o.formation_preset = Int(j, "formationPreset");
  o.drone_type = Int(j, "droneType");
  o.drone_level = Int(j, "droneLevel");
  o.dominator_present = base::JsonBool(j, "dominatorPresent");
  o.dominator_type = Int(j, "dominatorType");
  o.dominator_level = Int(j, "dominatorLevel");
  o.dominator_raw_base64 = base::JsonString(j, "dominatorRawBase64");
  // Entries that are not objects are passed over instead of failing the line: [1,{"heroId":3}]
  // gives one hero.
  for (const Json& h : base::JsonMember(j, "heroes")) {
    if (!h.is_object()) continue;
    // The values are matched to the members of Hero by position. They are all int64_t, so a
    // changed order there or here would still compile and silently swap values.
    Hero hero{Int(h, "heroId"), Int(h, "level"), Int(h, "tier"), Int(h, "position"),
              Int(h, "rankLevel"), Int(h, "stars"), Int(h, "starProgress"), {}};
    for (const Json& s : base::JsonMember(h, "skills"))
      if (s.is_object()) hero.skills.push_back({Int(s, "skillId"), Int(s, "level")});
    o.heroes.push_back(std::move(hero));
  }
  o.army_info_raw_base64 = base::JsonString(j, "armyInfoRawBase64");
  o.formation_source = base::JsonString(j, "formationSource");
  o.march_kind = base::JsonString(j, "marchKind");
  o.is_truck = base::JsonBool(j, "isTruck");
  // Numbers inside rawDecoded read back as floating-point values, whatever their text.
  if (j.contains("rawDecoded")) o.raw_decoded = NumbersAsDoubles(std::move(j["rawDecoded"]));
  o.confirmed_power = Int(j, "confirmedPower");
  o.confirmed_verified = base::JsonBool(j, "confirmedVerified");
  o.peak_observation_id = base::JsonString(j, "peakObservationId");
  return o;
}

// An identity with no field set gives {}. Reading that back gives the same empty identity.
std::string IdentityJson(const Identity& id) {
  JsonWriter w;
  w.BeginObject();
  OmitString(w, "uid", id.uid);
  OmitString(w, "name", id.name);
  OmitString(w, "server", id.server);
  OmitString(w, "allianceId", id.alliance_id);
  OmitString(w, "allianceName", id.alliance_name);
  OmitString(w, "allianceAbbr", id.alliance_abbr);
  w.EndObject();
  return w.Take();
}

// Filled by position too: the six strings must follow the member order of Identity, and the
// compiler would not notice two of them exchanged.
Identity IdentityFromJson(const Json& j) {
  return {base::JsonString(j, "uid"),        base::JsonString(j, "name"),
          base::JsonString(j, "server"),     base::JsonString(j, "allianceId"),
          base::JsonString(j, "allianceName"), base::JsonString(j, "allianceAbbr")};
}

}  // namespace ostvald::observe

#include "observe/virus.h"

#include <algorithm>

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const VirusSnapshot& v) {
  w.BeginObject();
  OmitString(w, "uid", v.uid);
  OmitInt(w, "virusResistance", v.virus_resistance);
  OmitInt(w, "labLevel", v.lab_level);
  OmitInt(w, "brightnessLevel", v.brightness_level);
  OmitString(w, "source", v.source);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, VirusSnapshot* v) {
  v->uid = Str(j, "uid");
  v->virus_resistance = Int(j, "virusResistance");
  v->lab_level = Int(j, "labLevel");
  v->brightness_level = Int(j, "brightnessLevel");
  v->source = Str(j, "source");
  v->updated_at = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const InitiatorVirusSnapshot& v) {
  w.BeginObject();
  OmitString(w, "uid", v.uid);
  OmitString(w, "name", v.name);
  OmitInt(w, "virusResistance", v.virus_resistance);
  OmitString(w, "teamUuid", v.team_uuid);
  OmitString(w, "source", v.source);
  TimeField(w, "updatedAt", v.updated_at);
  w.EndObject();
}

void ReadJSON(const Json& j, InitiatorVirusSnapshot* v) {
  v->uid = Str(j, "uid");
  v->name = Str(j, "name");
  v->virus_resistance = Int(j, "virusResistance");
  v->team_uuid = Str(j, "teamUuid");
  v->source = Str(j, "source");
  v->updated_at = TimeOf(j, "updatedAt");
}

void StoreInitiatorVirusInto(std::map<std::string, InitiatorVirusSnapshot>* entries, const std::string& uid,
                             const std::string& name, int64_t vr, const std::string& team, const std::string& source,
                             base::Time at) {
  if (uid.empty() || vr <= 0) return;
  auto it = entries->find(uid);
  if (it != entries->end() && it->second.virus_resistance == vr && it->second.team_uuid == team) {
    if (!name.empty()) it->second.name = name;
    it->second.source = source;
    it->second.updated_at = at;
    return;
  }
  (*entries)[uid] = InitiatorVirusSnapshot{uid, name, vr, team, source, at};
}

std::vector<InitiatorVirusSnapshot> OrderedInitiatorVirus(const std::map<std::string, InitiatorVirusSnapshot>& entries) {
  std::vector<InitiatorVirusSnapshot> out;
  out.reserve(entries.size());
  for (const auto& [uid, e] : entries) out.push_back(e);
  // The map already holds them by uid; a stable sort keeps that order among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const InitiatorVirusSnapshot& a, const InitiatorVirusSnapshot& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace ostvald::observe

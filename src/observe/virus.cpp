#include "observe/virus.h"

#include <algorithm>

namespace ostvald::observe {

using namespace boardjson;

void WriteJSON(JsonWriter& w, const VirusSnapshot& v) {
  w.BeginObject();
  OmitString(w, "uid", v.UID);
  OmitInt(w, "virusResistance", v.VirusResistance);
  OmitInt(w, "labLevel", v.LabLevel);
  OmitInt(w, "brightnessLevel", v.BrightnessLevel);
  OmitString(w, "source", v.Source);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, VirusSnapshot* v) {
  v->UID = Str(j, "uid");
  v->VirusResistance = Int(j, "virusResistance");
  v->LabLevel = Int(j, "labLevel");
  v->BrightnessLevel = Int(j, "brightnessLevel");
  v->Source = Str(j, "source");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const InitiatorVirusSnapshot& v) {
  w.BeginObject();
  OmitString(w, "uid", v.UID);
  OmitString(w, "name", v.Name);
  OmitInt(w, "virusResistance", v.VirusResistance);
  OmitString(w, "teamUuid", v.TeamUUID);
  OmitString(w, "source", v.Source);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, InitiatorVirusSnapshot* v) {
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->VirusResistance = Int(j, "virusResistance");
  v->TeamUUID = Str(j, "teamUuid");
  v->Source = Str(j, "source");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void storeInitiatorVirusInto(std::map<std::string, InitiatorVirusSnapshot>* entries, const std::string& uid,
                             const std::string& name, int64_t vr, const std::string& team, const std::string& source,
                             base::Time at) {
  if (uid.empty() || vr <= 0) return;
  auto it = entries->find(uid);
  if (it != entries->end() && it->second.VirusResistance == vr && it->second.TeamUUID == team) {
    if (!name.empty()) it->second.Name = name;
    it->second.Source = source;
    it->second.UpdatedAt = at;
    return;
  }
  (*entries)[uid] = InitiatorVirusSnapshot{uid, name, vr, team, source, at};
}

std::vector<InitiatorVirusSnapshot> orderedInitiatorVirus(const std::map<std::string, InitiatorVirusSnapshot>& entries) {
  std::vector<InitiatorVirusSnapshot> out;
  out.reserve(entries.size());
  for (const auto& [uid, e] : entries) out.push_back(e);
  // The map already holds them by uid; a stable sort keeps that order among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const InitiatorVirusSnapshot& a, const InitiatorVirusSnapshot& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

}  // namespace ostvald::observe

/*
 * Keeps one entry per rally leader, keyed by uid, and copies the entries out in sorted order. Both
 * functions work on a map that is passed in and take no lock, so the caller has to guard it.
 */
#include "observe/virus.h"

#include <algorithm>

namespace ostvald::observe {

void StoreInitiatorVirusInto(std::map<std::string, InitiatorVirusSnapshot>* entries, const std::string& uid,
                             const std::string& name, int64_t vr, const std::string& team, const std::string& source,
                             base::Time at) {
  if (uid.empty() || vr <= 0) return;
  auto it = entries->find(uid);
  // A refresh with an empty name keeps the known one. A changed value or rally replaces the whole
  // entry, name included.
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

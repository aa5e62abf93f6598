// Virus resistance: the observer's own value (with research lab and lighthouse levels) and
// the value of each rally leader, joined from the rally's team information and the
// leader's march record in whichever order they arrive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"

namespace ostvald::observe {

struct VirusSnapshot {
  std::string uid;              // omit
  int64_t virus_resistance = 0;  // omit
  int64_t lab_level = 0;         // omit
  int64_t brightness_level = 0;  // omit; the lighthouse level
  std::string source;           // omit; the command that last changed it
  base::Time updated_at;
  bool operator==(const VirusSnapshot&) const = default;
};

constexpr auto BoardFields(const VirusSnapshot*) {
  using namespace boardjson;
  using R = VirusSnapshot;
  return std::tuple{Omit("uid", &R::uid), Omit("virusResistance", &R::virus_resistance), Omit("labLevel", &R::lab_level),
      Omit("brightnessLevel", &R::brightness_level), Omit("source", &R::source), Always("updatedAt", &R::updated_at)};
}

// A lighthouse push alone carries the observer's uid and level, and is kept.
inline bool Carries(const VirusSnapshot& s) {
  return s.virus_resistance > 0 || s.lab_level > 0 || !s.uid.empty();
}

struct InitiatorVirusSnapshot {
  std::string uid;              // omit
  std::string name;             // omit
  int64_t virus_resistance = 0;  // omit
  std::string team_uuid;         // omit; the rally the value was seen on
  std::string source;           // omit
  base::Time updated_at;
  bool operator==(const InitiatorVirusSnapshot&) const = default;
};

constexpr auto BoardFields(const InitiatorVirusSnapshot*) {
  using namespace boardjson;
  using R = InitiatorVirusSnapshot;
  return std::tuple{Omit("uid", &R::uid), Omit("name", &R::name), Omit("virusResistance", &R::virus_resistance),
      Omit("teamUuid", &R::team_uuid), Omit("source", &R::source), Always("updatedAt", &R::updated_at)};
}

// A leader's value is kept only with the leader's uid and a positive value.
inline bool Carries(const InitiatorVirusSnapshot& s) { return !s.uid.empty() && s.virus_resistance > 0; }
inline bool Carries(const std::vector<InitiatorVirusSnapshot>& leaders) {
  return std::ranges::any_of(leaders, [](const InitiatorVirusSnapshot& s) { return Carries(s); });
}

// A rally's leader, learned from the leader's march record.
struct TeamLeader {
  std::string uid;
  std::string name;
  bool operator==(const TeamLeader&) const = default;
};

// The effect key of virus resistance and the building id of the research lab.
inline constexpr const char* kVirusResistanceEffect = "41001";
inline constexpr int64_t kResearchLabBuildingId = 800000;

// Stores a rally leader's value: the same value on the same rally only refreshes the name,
// source and time; anything else replaces the leader's entry. No uid or no value: nothing.
void StoreInitiatorVirusInto(std::map<std::string, InitiatorVirusSnapshot>* entries, const std::string& uid,
                             const std::string& name, int64_t vr, const std::string& team, const std::string& source,
                             base::Time at);
// Newest UpdatedAt first; equal times by uid so that runs compare.
std::vector<InitiatorVirusSnapshot> OrderedInitiatorVirus(const std::map<std::string, InitiatorVirusSnapshot>& entries);

}  // namespace ostvald::observe

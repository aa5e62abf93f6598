// The observation record: one sighted march or rally formation, written as one JSON line.
// The key order of the line is the field order below; keys marked "omit" are left out when
// empty. Every reader of the line (import, replay, store) decodes it back with
// ParseObservationLine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace ostvald::observe {

struct Skill {
  int64_t SkillID = 0;
  int64_t Level = 0;
  bool operator==(const Skill&) const = default;
};

struct Hero {
  int64_t HeroID = 0;
  int64_t Level = 0;
  int64_t Tier = 0;
  int64_t Position = 0;
  int64_t RankLevel = 0;     // omit
  int64_t Stars = 0;         // omit; (RankLevel - 1) / 5
  int64_t StarProgress = 0;  // omit; (RankLevel - 1) % 5
  std::vector<Skill> Skills; // omit
  bool operator==(const Hero&) const = default;
};

struct Observation {
  base::Time Timestamp;
  std::string Command;
  std::string Relationship;
  bool AllianceConfirmed = false;
  std::string OwnerUID;
  std::string OwnerName;
  int64_t PlayerServer = 0;
  int64_t OwnerHQLevel = 0;
  std::string OwnerIcon;
  int64_t OwnerIconVer = 0;
  std::string AllianceID;
  std::string AllianceName;
  std::string AllianceAbbr;
  std::string AllianceIcon;
  std::string UUID;
  std::string TeamUUID;
  int64_t MarchType = 0;
  int64_t MarchTarget = 0;
  bool MarchTargetPresent = false;
  std::string Source;
  std::string Destination;
  std::string Path;
  int64_t Status = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t Power = 0;
  int64_t CurHP = 0;
  int64_t MaxHP = 0;
  double HealthPercent = 0;
  int64_t SquadSlot = 0;
  int64_t FormationPreset = 0;
  int64_t DroneType = 0;
  int64_t DroneLevel = 0;
  bool DominatorPresent = false;
  int64_t DominatorType = 0;
  int64_t DominatorLevel = 0;
  std::string DominatorRawBase64;
  std::vector<Hero> Heroes;
  std::string ArmyInfoRawBase64;
  std::string FormationSource;
  std::string MarchKind;
  bool IsTruck = false;
  nlohmann::json RawDecoded;  // omit when null or empty
  int64_t ConfirmedPower = 0;
  bool ConfirmedVerified = false;
  std::string PeakObservationID;

  bool operator==(const Observation&) const = default;
};

// Who the observer is. Every field is omitted from JSON when empty.
struct Identity {
  std::string UID;
  std::string Name;
  std::string Server;
  std::string AllianceID;
  std::string AllianceName;
  std::string AllianceAbbr;
  bool operator==(const Identity&) const = default;
};

// The record as one compact JSON object, without the line feed.
std::string ObservationJSON(const Observation& o);
// Reads one line back. Unknown keys are ignored, missing keys give empty values, numbers in
// rawDecoded come back as floating-point values.
base::Result<Observation> ParseObservationLine(std::string_view line);

std::string IdentityJSON(const Identity& id);
Identity IdentityFromJSON(const nlohmann::json& j);

}  // namespace ostvald::observe

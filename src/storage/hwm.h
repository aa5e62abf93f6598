// The decision behind the per-(owner, squad slot) power peaks: how far a new formation power
// may move the current formation, the trusted peak, the untrusted peak and the review list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "observe/observation.h"

namespace ostvald::storage {

struct HwmInputs {
  bool has_trusted_peak = false;
  int64_t trusted_power = 0;
  // Hero ids of the stored reference formation, in stored order; empty when unknown.
  std::vector<int64_t> stored_hero_ids;
  bool has_current_formation = false;
};

struct HwmDecision {
  bool allow_latest = false;
  bool allow_confirmed = false;
  bool allow_legacy = false;
  bool candidate = false;
  std::string candidate_why;
  std::string diag;
  bool operator==(const HwmDecision&) const = default;
};

HwmDecision EvaluateHwm(const HwmInputs& in, const observe::Observation& row);

// True when the record has a hero and its distinct hero ids are exactly the stored ones.
bool HeroIdsMatch(const observe::Observation& row, const std::vector<int64_t>& stored_ids);

inline constexpr int64_t kUntrustedPowerFloor = 100000;

}  // namespace ostvald::storage

// How the rest of the system judges a march: its formation source and kind, how far its
// power can be trusted for the per-squad power peaks, how a target number reads, and when
// two alliance tags are the same. Also completes records read back from JSON lines.
#pragma once

#include <string>
#include <string_view>

#include "observe/observation.h"

namespace ostvald::observe {

// Completes a record from its rawDecoded tree and its army bytes, then classifies it.
// The store calls it on every save, import and report.
void EnrichObservation(Observation* record);
// Sets FormationSource, MarchKind and IsTruck.
void ClassifyFormationSource(Observation* record);

// "march" 3, "rally" 2, "truck" 1, anything else 0 (exact comparison).
int FormationSourceRank(std::string_view source);
// 0 (never trusted) to 4 (unknown target) by the march target number.
int PowerTrustTier(int64_t target);
bool ShouldContributePowerHwm(const Observation* record);
// "3: BACK_HOME" for a listed target, "4" for an unlisted one, "" for 0 and below.
std::string MarchTargetLabel(int64_t target);

std::string NormalizeAllianceTag(std::string_view tag);
bool SameAllianceTag(std::string_view observed, std::string_view expected);

}  // namespace ostvald::observe

// The army blob (a protobuf message the server embeds in every march) and the world-march
// message that can carry it: squad slot, hit points, heroes, drone and dominator.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "observe/observation.h"
#include "observe/proto.h"

namespace ostvald::observe {

struct Army {
  int64_t SquadSlot = 0;
  int64_t MaxHP = 0;
  int64_t CurHP = 0;
  std::string UUID;
  std::string OwnerUID;
  int64_t FormationPreset = 0;
  int64_t DroneType = 0;
  int64_t DroneLevel = 0;
  bool DominatorPresent = false;
  int64_t DominatorType = 0;
  int64_t DominatorLevel = 0;
  std::string DominatorRawBase64;
  std::vector<Hero> Heroes;
};

struct DecodedArmy {
  std::string base64;  // the whole input, always set
  base::Result<Army> army;
};

// The hero id the server uses for an empty slot; such entries are dropped.
inline constexpr int64_t kPlaceholderHeroID = 1000000;

DecodedArmy decodeArmyBytes(base::ByteView bytes);
// Replaces the record's formation with the army's; fills hit points when zero and the
// owner and march ids when empty.
void applyArmy(const Army& army, Observation& record);
// Fills the record's still-empty fields from a world-march message, including its army blob.
void applyWorldMarchMessage(const protoMessage& message, Observation& record);

}  // namespace ostvald::observe

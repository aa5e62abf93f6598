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
  int64_t squad_slot = 0;
  int64_t max_hp = 0;
  int64_t cur_hp = 0;
  std::string uuid;
  std::string owner_uid;
  int64_t formation_preset = 0;
  int64_t drone_type = 0;
  int64_t drone_level = 0;
  bool dominator_present = false;
  int64_t dominator_type = 0;
  int64_t dominator_level = 0;
  std::string dominator_raw_base64;
  std::vector<Hero> heroes;
};

struct DecodedArmy {
  std::string base64;  // the whole input, always set
  base::Result<Army> army;
};

// The hero id the server uses for an empty slot; such entries are dropped.
inline constexpr int64_t kPlaceholderHeroId = 1000000;

DecodedArmy DecodeArmyBytes(base::ByteView bytes);
// Replaces the record's formation with the army's; fills hit points when zero and the
// owner and march ids when empty.
void ApplyArmy(const Army& army, Observation& record);
// Fills the record's still-empty fields from a world-march message, including its army blob.
void ApplyWorldMarchMessage(const ProtoMessage& message, Observation& record);

}  // namespace ostvald::observe

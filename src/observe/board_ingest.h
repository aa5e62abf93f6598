// Readers of board and activity replies shared by the decoder's ingest steps: values that
// the game sends in more than one form, and records built the same way from several
// commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "observe/league.h"
#include "sfs/object.h"

namespace ostvald::observe {

// Calls fn for each SFS object element of the array, skipping everything else.
template <typename Fn>
void ForEachObject(const sfs::SfsArray* list, Fn&& fn) {
  if (list == nullptr) return;
  for (const sfs::SfsValue& v : list->Items())
    if (const sfs::SfsObject* o = v.AsObject()) fn(*o);
}

// An effect value as an integer: integers as they are, floating-point values and decimal
// texts ("5200.7") truncated toward zero; anything else 0.
int64_t EffectNumber(const sfs::SfsObject* obj, std::string_view key);
// The level of the research lab in the "building_new" list, or 0.
int64_t LabLevelFromBuildings(const sfs::SfsObject& params);
// A truck of the board, the own list or a send reply; none without an owner id.
std::optional<TruckSeen> TruckFromObject(const sfs::SfsObject& obj, bool own);

}  // namespace ostvald::observe

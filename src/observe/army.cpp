#include "observe/army.h"

#include "base/base64.h"

namespace ostvald::observe {

DecodedArmy decodeArmyBytes(base::ByteView bytes) {
  DecodedArmy out{base::Base64Encode(bytes), base::Fail("")};
  auto parsed = parseProtoMessage(bytes);
  if (!parsed) {
    out.army = std::unexpected(parsed.error());
    return out;
  }
  const protoMessage& m = *parsed;
  Army a;
  a.SquadSlot = protoInt(m, 4);
  const protoMessage header = protoMessageAt(m, 1);
  a.MaxHP = protoInt(header, 1);
  a.CurHP = protoInt(header, 2);
  a.UUID = protoString(header, 3);
  a.OwnerUID = protoString(header, 4);
  const protoMessage formation = protoMessageAt(m, 2);
  a.FormationPreset = protoInt(formation, 13);
  const protoMessage drone = protoMessageAt(formation, 12);
  a.DroneType = protoInt(drone, 1);
  a.DroneLevel = protoInt(drone, 2);
  const protoValue* dominatorValue = protoPayload(formation, 15);
  const base::ByteView dominator = dominatorValue ? dominatorValue->bytes : base::ByteView{};
  a.DominatorRawBase64 = base::Base64Encode(dominator);
  if (auto dm = parseProtoMessage(dominator)) {
    a.DominatorType = protoInt(*dm, 1);
    a.DominatorLevel = protoInt(*dm, 2);
  }
  for (const protoMessage& entry : protoMessagesAt(formation, 2)) {
    const int64_t id = protoInt(entry, 1);
    if (id == kPlaceholderHeroID) continue;
    Hero h;
    h.HeroID = id;
    h.Level = protoInt(entry, 2);
    h.Tier = protoInt(entry, 3);
    h.Position = protoInt(entry, 4);
    h.RankLevel = protoInt(entry, 8);
    if (h.RankLevel > 0) {
      h.Stars = (h.RankLevel - 1) / 5;
      h.StarProgress = (h.RankLevel - 1) % 5;
    }
    if (protoInt(entry, 15) == 30) a.DominatorPresent = true;
    for (const protoMessage& skill : protoMessagesAt(entry, 17))
      h.Skills.push_back({protoInt(skill, 1), protoInt(skill, 2)});
    a.Heroes.push_back(std::move(h));
  }
  out.army = std::move(a);
  return out;
}

void applyArmy(const Army& army, Observation& r) {
  r.SquadSlot = army.SquadSlot;
  r.FormationPreset = army.FormationPreset;
  r.DroneType = army.DroneType;
  r.DroneLevel = army.DroneLevel;
  r.DominatorPresent = army.DominatorPresent;
  r.DominatorType = army.DominatorType;
  r.DominatorLevel = army.DominatorLevel;
  r.DominatorRawBase64 = army.DominatorRawBase64;
  r.Heroes = army.Heroes;
  if (r.CurHP == 0) r.CurHP = army.CurHP;
  if (r.MaxHP == 0) r.MaxHP = army.MaxHP;
  if (r.OwnerUID.empty()) r.OwnerUID = army.OwnerUID;
  if (r.UUID.empty()) r.UUID = army.UUID;
}

void applyWorldMarchMessage(const protoMessage& m, Observation& r) {
  auto text = [&](std::string& field, uint64_t n) {
    if (field.empty()) field = protoString(m, n);
  };
  auto number = [&](int64_t& field, uint64_t n) {
    if (field == 0) field = protoInt(m, n);
  };
  text(r.OwnerName, 1);
  text(r.Source, 5);
  text(r.AllianceID, 6);
  number(r.Status, 7);
  number(r.MarchTarget, 11);
  if (protoHas(m, 11)) r.MarchTargetPresent = true;
  number(r.StartTime, 13);
  number(r.EndTime, 14);
  text(r.Path, 20);
  number(r.PlayerServer, 26);
  text(r.Destination, 30);
  text(r.AllianceAbbr, 34);
  text(r.AllianceName, 35);
  text(r.AllianceIcon, 36);
  text(r.OwnerIcon, 37);
  number(r.Power, 45);
  if (!r.ArmyInfoRawBase64.empty()) return;
  if (const protoValue* blob = protoPayload(m, 48)) {
    DecodedArmy decoded = decodeArmyBytes(blob->bytes);
    r.ArmyInfoRawBase64 = std::move(decoded.base64);
    if (decoded.army) applyArmy(*decoded.army, r);
  }
}

}  // namespace ostvald::observe

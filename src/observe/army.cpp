/*
 * Turns the protobuf bytes of a march into fields of an Observation. ApplyWorldMarchMessage fills
 * the fields that are still unset, then passes the nested army bytes through DecodeArmyBytes and
 * ApplyArmy. The base64 copy of those bytes doubles as the mark that an army was taken, so a later
 * message does not replace it.
 */
#include "observe/army.h"

#include "base/base64.h"

namespace ostvald::observe {

DecodedArmy DecodeArmyBytes(base::ByteView bytes) {
  // The base64 text is made before parsing, so the caller has the raw bytes even when the army is
  // an error.
  DecodedArmy out{base::Base64Encode(bytes), base::Fail("")};
  auto parsed = ParseProtoMessage(bytes);
  if (!parsed) {
    out.army = std::unexpected(parsed.error());
    return out;
  }
  const ProtoMessage& m = *parsed;
  Army a;
  a.squad_slot = ProtoInt(m, 4);
  const ProtoMessage header = ProtoMessageAt(m, 1);
  a.max_hp = ProtoInt(header, 1);
  a.cur_hp = ProtoInt(header, 2);
  a.uuid = ProtoString(header, 3);
  a.owner_uid = ProtoString(header, 4);
  const ProtoMessage formation = ProtoMessageAt(m, 2);
  a.formation_preset = ProtoInt(formation, 13);
  const ProtoMessage drone = ProtoMessageAt(formation, 12);
  a.drone_type = ProtoInt(drone, 1);
  a.drone_level = ProtoInt(drone, 2);
  const ProtoValue* dominator_value = ProtoPayload(formation, 15);
  const base::ByteView dominator = dominator_value ? dominator_value->bytes : base::ByteView{};
  a.dominator_raw_base64 = base::Base64Encode(dominator);
  // Bytes that do not parse leave type and level at their defaults and do not fail the army; the
  // base64 above still holds them.
  if (auto dm = ParseProtoMessage(dominator)) {
    a.dominator_type = ProtoInt(*dm, 1);
    a.dominator_level = ProtoInt(*dm, 2);
  }
  for (const ProtoMessage& entry : ProtoMessagesAt(formation, 2)) {
    const int64_t id = ProtoInt(entry, 1);
    // Skipped before the rest is read, so a placeholder adds no hero and cannot set
    // dominator_present below.
    if (id == kPlaceholderHeroId) continue;
    Hero h;
    h.hero_id = id;
    h.level = ProtoInt(entry, 2);
    h.tier = ProtoInt(entry, 3);
    h.position = ProtoInt(entry, 4);
    h.rank_level = ProtoInt(entry, 8);
    // Five ranks make a star, counted from 1: rank 5 gives 0 stars and progress 4, rank 6 gives 1
    // and 0, rank 13 gives 2 and 2.
    if (h.rank_level > 0) {
      h.stars = (h.rank_level - 1) / 5;
      h.star_progress = (h.rank_level - 1) % 5;
    }
    if (ProtoInt(entry, 15) == 30) a.dominator_present = true;
    for (const ProtoMessage& skill : ProtoMessagesAt(entry, 17))
      h.skills.push_back({ProtoInt(skill, 1), ProtoInt(skill, 2)});
    a.heroes.push_back(std::move(h));
  }
  out.army = std::move(a);
  return out;
}

// The squad, drone, dominator and heroes are overwritten, while health and ids only fill gaps, so
// values already in the observation win.
void ApplyArmy(const Army& army, Observation& r) {
  r.squad_slot = army.squad_slot;
  r.formation_preset = army.formation_preset;
  r.drone_type = army.drone_type;
  r.drone_level = army.drone_level;
  r.dominator_present = army.dominator_present;
  r.dominator_type = army.dominator_type;
  r.dominator_level = army.dominator_level;
  r.dominator_raw_base64 = army.dominator_raw_base64;
  r.heroes = army.heroes;
  if (r.cur_hp == 0) r.cur_hp = army.cur_hp;
  if (r.max_hp == 0) r.max_hp = army.max_hp;
  if (r.owner_uid.empty()) r.owner_uid = army.owner_uid;
  if (r.uuid.empty()) r.uuid = army.uuid;
}

void ApplyWorldMarchMessage(const ProtoMessage& m, Observation& r) {
  auto text = [&](std::string& field, uint64_t n) {
    if (field.empty()) field = ProtoString(m, n);
  };
  auto number = [&](int64_t& field, uint64_t n) {
    if (field == 0) field = ProtoInt(m, n);
  };
  text(r.owner_name, 1);
  text(r.source, 5);
  text(r.alliance_id, 6);
  number(r.status, 7);
  number(r.march_target, 11);
  // A target of 0 looks the same as an unset one, so the flag records that the field was there.
  if (ProtoHas(m, 11)) r.march_target_present = true;
  number(r.start_time, 13);
  number(r.end_time, 14);
  text(r.path, 20);
  number(r.player_server, 26);
  text(r.destination, 30);
  text(r.alliance_abbr, 34);
  text(r.alliance_name, 35);
  text(r.alliance_icon, 36);
  text(r.owner_icon, 37);
  number(r.power, 45);
  if (!r.army_info_raw_base64.empty()) return;
  if (const ProtoValue* blob = ProtoPayload(m, 48)) {
    DecodedArmy decoded = DecodeArmyBytes(blob->bytes);
    r.army_info_raw_base64 = std::move(decoded.base64);
    if (decoded.army) ApplyArmy(*decoded.army, r);
  }
}

}  // namespace ostvald::observe

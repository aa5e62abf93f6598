/*
 * Encodes protobuf messages by hand, appending to out_ in call order. The field methods write a
 * key, which is the field number shifted left by three with the wire type in the low bits, and
 * then the value. EncodeArmy and EncodeWorldMarch use them to turn plain structs into messages,
 * building nested ones in writers of their own first because the length precedes the content.
 */
#include "support/proto_writer.h"

namespace ostvald::testsupport {

// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes AC 02,
// and 0 is a single zero byte.
void ProtoWriter::PutVarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out_.push_back(uint8_t(v));
}

ProtoWriter& ProtoWriter::Varint(uint64_t field, uint64_t value) {
  PutVarint(field << 3);
  PutVarint(value);
  return *this;
}

ProtoWriter& ProtoWriter::Bytes(uint64_t field, base::ByteView value) {
  // Wire type 2 is length-delimited: field 3 holding "abc" gives 1A 03 61 62 63.
  PutVarint(field << 3 | 2);
  PutVarint(value.size());
  base::AppendBytes(out_, value);
  return *this;
}

ProtoWriter& ProtoWriter::String(uint64_t field, std::string_view value) {
  return Bytes(field, base::AsBytes(value));
}

ProtoWriter& ProtoWriter::Fixed32(uint64_t field, uint32_t value) {
  PutVarint(field << 3 | 5);
  // Shifting gives little-endian bytes on any host.
  for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(value >> (8 * i)));
  return *this;
}

ProtoWriter& ProtoWriter::Fixed64(uint64_t field, uint64_t value) {
  PutVarint(field << 3 | 1);
  for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(value >> (8 * i)));
  return *this;
}

// Writes a key without a value, which the caller must supply if the message is to be complete. A
// wire type above 7 would spill into the field number.
ProtoWriter& ProtoWriter::RawKey(uint64_t field, int wire) {
  PutVarint(field << 3 | uint64_t(wire));
  return *this;
}

base::Bytes EncodeArmy(const Squad& a) {
  ProtoWriter header;
  header.Varint(1, uint64_t(a.max_hp)).Varint(2, uint64_t(a.cur_hp));
  if (!a.march_uuid.empty()) header.String(3, a.march_uuid);
  if (!a.owner_uid.empty()) header.String(4, a.owner_uid);

  ProtoWriter formation;
  for (const ArmyHero& h : a.heroes) {
    ProtoWriter hero;
    hero.Varint(1, uint64_t(h.id)).Varint(2, uint64_t(h.level)).Varint(3, uint64_t(h.tier)).Varint(4, uint64_t(h.position));
    if (h.rank_level) hero.Varint(8, uint64_t(h.rank_level));
    if (h.marker) hero.Varint(15, uint64_t(h.marker));
    for (auto [id, level] : h.skills) hero.Message(17, ProtoWriter().Varint(1, uint64_t(id)).Varint(2, uint64_t(level)));
    formation.Message(2, hero);
  }
  // Either value being set writes both, so a zero can appear explicitly here.
  if (a.drone_type || a.drone_level)
    formation.Message(12, ProtoWriter().Varint(1, uint64_t(a.drone_type)).Varint(2, uint64_t(a.drone_level)));
  if (a.preset) formation.Varint(13, uint64_t(a.preset));
  if (a.dominator_type || a.dominator_level)
    formation.Message(15, ProtoWriter().Varint(1, uint64_t(a.dominator_type)).Varint(2, uint64_t(a.dominator_level)));

  ProtoWriter army;
  army.Message(1, header).Message(2, formation);
  if (a.squad_slot) army.Varint(4, uint64_t(a.squad_slot));
  return army.data();
}

base::Bytes EncodeWorldMarch(const WorldMarch& m) {
  ProtoWriter w;
  auto text = [&](uint64_t f, const std::string& v) {
    if (!v.empty()) w.String(f, v);
  };
  // Zero is left out; a negative number is sent as its 64-bit pattern, ten bytes long.
  auto number = [&](uint64_t f, int64_t v) {
    if (v) w.Varint(f, uint64_t(v));
  };
  text(1, m.owner_name);
  text(5, m.source);
  text(6, m.alliance_id);
  number(7, m.status);
  // Zero is a real target and is sent; a negative one means the field is absent.
  if (m.target >= 0) w.Varint(11, uint64_t(m.target));
  number(13, m.start_time);
  number(14, m.end_time);
  text(20, m.path);
  number(26, m.player_server);
  text(30, m.destination);
  text(34, m.alliance_abbr);
  text(35, m.alliance_name);
  text(36, m.alliance_icon);
  text(37, m.owner_icon);
  number(45, m.power);
  // The army is already encoded, and a bytes field looks the same on the wire as a nested message,
  // so the result of EncodeArmy fits here.
  if (!m.army.empty()) w.Bytes(48, m.army);
  return w.data();
}

}  // namespace ostvald::testsupport

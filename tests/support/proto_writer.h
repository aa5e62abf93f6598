// Builds protobuf messages the way the game server does: army blobs (squad slot, header,
// formation with heroes, drone and dominator) and world-march messages that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ostvald::testsupport {

class ProtoWriter {
 public:
  ProtoWriter& Varint(uint64_t field, uint64_t value);
  ProtoWriter& Bytes(uint64_t field, base::ByteView value);
  ProtoWriter& String(uint64_t field, std::string_view value);
  ProtoWriter& Message(uint64_t field, const ProtoWriter& sub) { return Bytes(field, sub.data()); }
  ProtoWriter& Fixed32(uint64_t field, uint32_t value);
  ProtoWriter& Fixed64(uint64_t field, uint64_t value);
  // A raw key with any wire type, for malformed blobs.
  ProtoWriter& RawKey(uint64_t field, int wire);
  const base::Bytes& data() const { return out_; }

 private:
  void PutVarint(uint64_t v);
  base::Bytes out_;
};

struct ArmyHero {
  int64_t id = 0;
  int64_t level = 0;
  int64_t tier = 0;
  int64_t position = 0;
  int64_t rank_level = 0;
  int64_t marker = 0;  // field 15; 30 marks the dominator
  std::vector<std::pair<int64_t, int64_t>> skills;  // (id, level)
};

struct Squad {
  int64_t squad_slot = 0;
  int64_t max_hp = 0;
  int64_t cur_hp = 0;
  std::string march_uuid;
  std::string owner_uid;
  int64_t preset = 0;
  int64_t drone_type = 0;
  int64_t drone_level = 0;
  int64_t dominator_type = 0;   // with dominator_level: written as field 2 -> 15 when non-zero
  int64_t dominator_level = 0;
  std::vector<ArmyHero> heroes;
};

base::Bytes EncodeArmy(const Squad& army);

struct WorldMarch {
  std::string owner_name;
  std::string source;
  std::string alliance_id;
  int64_t status = 0;
  int64_t target = -1;  // -1: field 11 absent
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::string path;
  int64_t player_server = 0;
  std::string destination;
  std::string alliance_abbr;
  std::string alliance_name;
  std::string alliance_icon;
  std::string owner_icon;
  int64_t power = 0;
  base::Bytes army;  // field 48 when not empty
};

base::Bytes EncodeWorldMarch(const WorldMarch& march);

}  // namespace ostvald::testsupport

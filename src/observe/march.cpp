// Marches and rallies: one march object becomes an Observation, with its formation taken
// from the army blob under "armyInfo" or inside the world-march message under "_proto".
#include "observe/army.h"
#include "observe/decoder.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"
#include "sfs/redact.h"

namespace ostvald::observe {
namespace {

// Without a positive maximum the percentage keeps its former value, which avoids a division by
// zero. 5 of 10 gives 50; the result is not clamped, so current health above the maximum gives
// more than 100.
void SetHealth(Observation& r) {
  if (r.max_hp > 0) r.health_percent = 100.0 * double(r.cur_hp) / double(r.max_hp);
}

// The army blob of the march object: nothing without "armyInfo"; an error (with the Base64
// text of what could be read) when the value is of another kind or does not parse.
struct ArmyInfo {
  // Tells a missing blob from a broken one, since `army` holds an error in both cases.
  bool present = false;
  std::string base64;
  base::Result<Army> army = base::Fail("");
};

ArmyInfo DecodeArmyInfo(const sfs::SfsObject& march) {
  ArmyInfo out;
  const sfs::SfsValue* v = march.Get("armyInfo");
  if (!v) return out;
  out.present = true;
  auto bytes = BytesField(v);
  if (!bytes) {
    out.army = base::Failf("armyInfo has unsupported type {}", sfs::TypeName(v->type()));
    return out;
  }
  DecodedArmy decoded = DecodeArmyBytes(*bytes);
  // Taken before the result is looked at, so that a blob that failed to parse still leaves its
  // text for the record.
  out.base64 = std::move(decoded.base64);
  out.army = std::move(decoded.army);
  return out;
}

// Adds to a record already filled from the march object. Missing or unparsable bytes leave that
// record as it was and are not reported as an error.
void DecodeWorldMarchProto(const sfs::SfsObject& march, Observation& r) {
  auto bytes = BytesField(march.Get("_proto"));
  if (!bytes) return;
  if (auto message = ParseProtoMessage(*bytes)) ApplyWorldMarchMessage(*message, r);
}

}  // namespace

// Builds the record in layers: plain keys first, then the world-march message, then the army blob,
// then the remembered HQ level. Where several keys are listed, they are alternative names for one
// value. Only a march without both uuid and owner uid is refused.
base::Result<Observation> Decoder::DecodeMarch(std::string_view command, const sfs::SfsObject& m) {
  Observation r;
  r.timestamp = MessageTime();
  r.command = std::string(command);
  r.owner_uid = ScalarString(m, "ownerUid");
  r.owner_name = StringField(m, "ownerName");
  r.player_server = FirstNumber(&m, {"playerServerId", "ownerServer", "server"});
  r.owner_hq_level = FirstNumber(&m, {"mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel"});
  r.owner_icon = FirstScalar(&m, {"ownerIcon", "headSkinId"});
  r.owner_icon_ver = FirstNumber(&m, {"ownerIconVer", "headPicVer"});
  r.alliance_id = FirstScalar(&m, {"allianceId", "allianceUid", "alId"});
  r.alliance_name = StringField(m, "allianceName");
  r.alliance_abbr = FirstScalar(&m, {"allianceAbbr", "abbr"});
  r.alliance_icon = FirstScalar(&m, {"allianceIcon"});
  r.uuid = ScalarString(m, "uuid");
  r.team_uuid = ScalarString(m, "teamUuid");
  r.march_type = FirstNumber(&m, {"marchType", "type"});
  r.march_target = FirstNumber(m, "target");
  // Kept apart from the value because a target of 0 and a missing target would otherwise look the
  // same.
  r.march_target_present = m.Has("target");
  r.source = FirstScalar(&m, {"startPos", "sourcePos", "startPointId", "startId"});
  r.destination = FirstScalar(&m, {"targetPos", "destination", "targetPointId"});
  r.path = StringField(m, "path");
  r.status = FirstNumber(m, "status");
  r.start_time = FirstNumber(m, "startTime");
  r.end_time = FirstNumber(m, "endTime");
  r.power = FirstNumber(m, "power");
  r.cur_hp = FirstNumber(m, "curHp");
  r.max_hp = FirstNumber(m, "maxHp");

  // Must come before the identity check and the health calculation, so that what the message
  // writes into the record counts for both.
  if (command == kWorldMarchNew || command == kWorldMarchGet) DecodeWorldMarchProto(m, r);
  if (r.uuid.empty() && r.owner_uid.empty()) return base::Fail("march has neither uuid nor ownerUid");
  SetHealth(r);

  ArmyInfo info = DecodeArmyInfo(m);
  // An army that cannot be decoded does not lose the march: the record goes out with the fields
  // read so far and the raw text.
  if (info.present && !info.army) {
    r.army_info_raw_base64 = info.base64;
    return r;
  }
  if (info.present) {
    ApplyArmy(*info.army, r);
    r.army_info_raw_base64 = info.base64;
    // Repeated because ApplyArmy works on the same record and the percentage has to agree with its
    // final health values.
    SetHealth(r);
  }
  // Zero stands for an unknown level, so a level carried by the march wins over the remembered
  // one. The map is shared state and is read under `mu_`.
  if (r.owner_hq_level == 0) {
    std::lock_guard lock(mu_);
    auto it = player_hq_.find(r.owner_uid);
    if (it != player_hq_.end()) r.owner_hq_level = it->second;
  }
  return r;
}

// Collects every march object in the rally message, decodes each with DecodeMarch, drops those of
// another alliance and writes the rest. A part that does not decode is skipped, but a failed write
// ends the loop and is returned, leaving later parts unwritten.
base::Status Decoder::HandleRally(std::string_view command, const sfs::SfsObject& params) {
  const std::string rally_id = ScalarString(params, "teamUuid");
  std::vector<const sfs::SfsObject*> parts;
  for (const char* key : {"leader", "leaderMarch", "march", "ownerMarch"})
    if (const sfs::SfsObject* part = params.GetObject(key)) parts.push_back(part);
  if (const sfs::SfsArray* members = params.GetArray("members"))
    for (const sfs::SfsValue& item : members->Items())
      if (const sfs::SfsObject* part = item.AsObject()) parts.push_back(part);
  // With no nested marches found, the parameters themselves are treated as one march if they carry
  // a key typical of it.
  if (parts.empty() && (params.Has("uuid") || params.Has("ownerUid") || params.Has("armyInfo")))
    parts.push_back(&params);

  for (const sfs::SfsObject* part : parts) {
    auto record = DecodeMarch(command, *part);
    if (!record) continue;
    if (record->team_uuid.empty()) record->team_uuid = rally_id;
    std::string alliance;
    {
      // The lock covers only the look at `alliance_id_`, and a copy is used afterwards.
      // DecodeMarch takes `mu_` itself, so it has to be called outside this block.
      std::lock_guard lock(mu_);
      if (alliance_id_.empty() && !record->alliance_id.empty()) alliance_id_ = LowerAscii(record->alliance_id);
      alliance = alliance_id_;
    }
    // Case is ignored: with "ab" known, a part with "AB" passes and one with "cd" is skipped. A
    // part naming no alliance also passes and takes the known id on the next line.
    if (!record->alliance_id.empty() && !alliance.empty() && LowerAscii(record->alliance_id) != alliance) continue;
    record->alliance_id = alliance;
    record->alliance_confirmed = true;
    record->relationship = "same_alliance";
    if (auto s = Write(std::move(*record), *part); !s) return s;
  }
  return base::Ok();
}

}  // namespace ostvald::observe

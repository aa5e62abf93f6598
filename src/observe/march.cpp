// Marches and rallies: one march object becomes an Observation, with its formation taken
// from the army blob under "armyInfo" or inside the world-march message under "_proto".
#include "observe/army.h"
#include "observe/decoder.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"
#include "sfs/redact.h"

namespace ostvald::observe {
namespace {

void SetHealth(Observation& r) {
  if (r.MaxHP > 0) r.HealthPercent = 100.0 * double(r.CurHP) / double(r.MaxHP);
}

// The army blob of the march object: nothing without "armyInfo"; an error (with the Base64
// text of what could be read) when the value is of another kind or does not parse.
struct ArmyInfo {
  bool present = false;
  std::string base64;
  base::Result<Army> army = base::Fail("");
};

ArmyInfo decodeArmyInfo(const sfs::SFSObject& march) {
  ArmyInfo out;
  const sfs::SFSValue* v = march.Get("armyInfo");
  if (!v) return out;
  out.present = true;
  auto bytes = bytesField(v);
  if (!bytes) {
    out.army = base::Failf("armyInfo has unsupported type {}", sfs::TypeName(v->type()));
    return out;
  }
  DecodedArmy decoded = decodeArmyBytes(*bytes);
  out.base64 = std::move(decoded.base64);
  out.army = std::move(decoded.army);
  return out;
}

void decodeWorldMarchProto(const sfs::SFSObject& march, Observation& r) {
  auto bytes = bytesField(march.Get("_proto"));
  if (!bytes) return;
  if (auto message = parseProtoMessage(*bytes)) applyWorldMarchMessage(*message, r);
}

}  // namespace

base::Result<Observation> Decoder::decodeMarch(std::string_view command, const sfs::SFSObject& m) {
  Observation r;
  r.Timestamp = base::Now();
  r.Command = std::string(command);
  r.OwnerUID = scalarString(m, "ownerUid");
  r.OwnerName = stringField(m, "ownerName");
  r.PlayerServer = firstNumber(&m, {"playerServerId", "ownerServer", "server"});
  r.OwnerHQLevel = firstNumber(&m, {"mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel"});
  r.OwnerIcon = firstScalar(&m, {"ownerIcon", "headSkinId"});
  r.OwnerIconVer = firstNumber(&m, {"ownerIconVer", "headPicVer"});
  r.AllianceID = firstScalar(&m, {"allianceId", "allianceUid", "alId"});
  r.AllianceName = stringField(m, "allianceName");
  r.AllianceAbbr = firstScalar(&m, {"allianceAbbr", "abbr"});
  r.AllianceIcon = firstScalar(&m, {"allianceIcon"});
  r.UUID = scalarString(m, "uuid");
  r.TeamUUID = scalarString(m, "teamUuid");
  r.MarchType = firstNumber(&m, {"marchType", "type"});
  r.MarchTarget = firstNumber(m, "target");
  r.MarchTargetPresent = m.Has("target");
  r.Source = firstScalar(&m, {"startPos", "sourcePos", "startPointId", "startId"});
  r.Destination = firstScalar(&m, {"targetPos", "destination", "targetPointId"});
  r.Path = stringField(m, "path");
  r.Status = firstNumber(m, "status");
  r.StartTime = firstNumber(m, "startTime");
  r.EndTime = firstNumber(m, "endTime");
  r.Power = firstNumber(m, "power");
  r.CurHP = firstNumber(m, "curHp");
  r.MaxHP = firstNumber(m, "maxHp");

  if (command == kWorldMarchNew || command == kWorldMarchGet) decodeWorldMarchProto(m, r);
  if (r.UUID.empty() && r.OwnerUID.empty()) return base::Fail("march has neither uuid nor ownerUid");
  SetHealth(r);

  ArmyInfo info = decodeArmyInfo(m);
  if (info.present && !info.army) {
    r.ArmyInfoRawBase64 = info.base64;
    return r;
  }
  if (info.present) {
    applyArmy(*info.army, r);
    r.ArmyInfoRawBase64 = info.base64;
    SetHealth(r);
  }
  if (r.OwnerHQLevel == 0) {
    std::lock_guard lock(mu_);
    auto it = playerHQ_.find(r.OwnerUID);
    if (it != playerHQ_.end()) r.OwnerHQLevel = it->second;
  }
  return r;
}

base::Status Decoder::handleRally(std::string_view command, const sfs::SFSObject& params) {
  const std::string rally_id = scalarString(params, "teamUuid");
  std::vector<const sfs::SFSObject*> parts;
  for (const char* key : {"leader", "leaderMarch", "march", "ownerMarch"})
    if (const sfs::SFSObject* part = params.GetObject(key)) parts.push_back(part);
  if (const sfs::SFSArray* members = params.GetArray("members"))
    for (const sfs::SFSValue& item : members->Items())
      if (const sfs::SFSObject* part = item.AsObject()) parts.push_back(part);
  if (parts.empty() && (params.Has("uuid") || params.Has("ownerUid") || params.Has("armyInfo")))
    parts.push_back(&params);

  for (const sfs::SFSObject* part : parts) {
    auto record = decodeMarch(command, *part);
    if (!record) continue;
    if (record->TeamUUID.empty()) record->TeamUUID = rally_id;
    std::string alliance;
    {
      std::lock_guard lock(mu_);
      if (allianceID_.empty() && !record->AllianceID.empty()) allianceID_ = lowerASCII(record->AllianceID);
      alliance = allianceID_;
    }
    if (!record->AllianceID.empty() && !alliance.empty() && lowerASCII(record->AllianceID) != alliance) continue;
    record->AllianceID = alliance;
    record->AllianceConfirmed = true;
    record->Relationship = "same_alliance";
    if (auto s = write(std::move(*record), *part); !s) return s;
  }
  return base::Ok();
}

}  // namespace ostvald::observe

#include "syncclient/uploads.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/time.h"
#include "observe/formation.h"
#include "syncclient/upload_body.h"

namespace ostvald::syncclient {
namespace {

using base::JsonWriter;
using observe::Observation;

void WriteHeroes(JsonWriter& w, const std::vector<observe::Hero>& heroes) {
  if (heroes.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const observe::Hero& h : heroes) {
    w.BeginObject();
    w.Field("heroId", h.HeroID).Field("level", h.Level).Field("tier", h.Tier).Field("position", h.Position);
    if (h.RankLevel != 0) w.Field("rankLevel", h.RankLevel);
    if (h.Stars != 0) w.Field("stars", h.Stars);
    if (h.StarProgress != 0) w.Field("starProgress", h.StarProgress);
    if (!h.Skills.empty()) {
      w.Key("skills").BeginArray();
      for (const observe::Skill& s : h.Skills)
        w.BeginObject().Field("skillId", s.SkillID).Field("level", s.Level).EndObject();
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

bool Eligible(const Observation& o) {
  return !o.OwnerUID.empty() && !o.AllianceAbbr.empty() && !o.Timestamp.IsZero();
}

}  // namespace

UploadResult UploadResultFromJSON(const base::Json& j) {
  return {base::JsonInt(j, "uploaded"), base::JsonString(j, "batchId"), base::JsonString(j, "syncedAt")};
}

std::string FormationUploadID(const Observation& o) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}", o.OwnerUID, o.SquadSlot, o.UUID, o.TeamUUID,
                                       base::FormatRFC3339Nano(o.Timestamp));
  return base::Sha256Hex(base::AsBytes(text));
}

std::string FormationUploadRecordJSON(const Observation& original) {
  Observation o = original;
  observe::ClassifyFormationSource(&o);
  JsonWriter w;
  w.BeginObject();
  w.Field("observationId", FormationUploadID(o));
  w.Field("observedAt", base::FormatRFC3339Nano(o.Timestamp));
  w.Field("ownerUid", o.OwnerUID);
  w.Field("ownerName", o.OwnerName);
  w.Field("playerServer", o.PlayerServer);
  if (o.OwnerHQLevel != 0) w.Field("ownerHqLevel", o.OwnerHQLevel);
  w.Field("allianceId", o.AllianceID);
  w.Field("allianceAbbr", o.AllianceAbbr);
  w.Field("squadSlot", o.SquadSlot);
  w.Field("power", o.Power);
  if (o.DroneType != 0) w.Field("droneType", o.DroneType);
  if (o.DroneLevel != 0) w.Field("droneLevel", o.DroneLevel);
  if (o.MarchTarget != 0) w.Field("marchTarget", o.MarchTarget);
  if (o.Status != 0) w.Field("marchStatus", o.Status);
  if (!o.MarchKind.empty()) w.Field("marchKind", o.MarchKind);
  if (!o.FormationSource.empty()) w.Field("formationSource", o.FormationSource);
  if (o.IsTruck) w.Field("isTruck", true);
  w.Key("heroes");
  WriteHeroes(w, o.Heroes);
  w.EndObject();
  return w.Take();
}

base::Result<UploadResult> Upload(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const std::vector<Observation>& observations) {
  std::vector<std::string> records;
  for (const Observation& o : observations)
    if (Eligible(o)) records.push_back(FormationUploadRecordJSON(o));
  if (records.empty()) return base::Fail("no sanitized formations are available to sync");

  UploadResult total;
  for (size_t first = 0; first < records.size(); first += kFormationBatchSize) {
    const size_t end = std::min(records.size(), first + kFormationBatchSize);
    JsonWriter w;
    w.BeginObject();
    w.Field("batchId", BatchID(fmt::format("{}|{}", NowText(), first)));
    w.Key("records").BeginArray();
    for (size_t i = first; i < end; ++i) w.Raw(records[i]);
    w.EndArray();
    w.EndObject();
    auto answer = PostUpload(client, ctx, access_token, "/api/companion/v1/formations", w.Take());
    if (!answer) {
      if (total.Uploaded < 1) return std::unexpected(answer.error());
      return base::WrapFail(fmt::format("synced {} formations then failed", total.Uploaded), answer.error());
    }
    total.Uploaded += answer->Uploaded;
    total.BatchID = answer->BatchID;
    total.SyncedAt = answer->SyncedAt;
  }
  return total;
}

}  // namespace ostvald::syncclient

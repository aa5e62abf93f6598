/*
 * Filters formation observations, turns each into a JSON record and posts the records batch by
 * batch through PostUpload. All records are built before the first request, so an input with
 * nothing to send fails without traffic and progress knows the final total. A record's id depends
 * on the observation alone, while a batch id also takes the clock.
 */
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


}  // namespace

bool FormationUploadable(const Observation& o) {
  return !o.owner_uid.empty() && !o.alliance_abbr.empty() && !o.timestamp.IsZero();
}

UploadResult UploadResultFromJson(const base::Json& j) {
  return {base::JsonInt(j, "uploaded"), base::JsonString(j, "batchId"), base::JsonString(j, "syncedAt")};
}

// An empty march or rally id still leaves its separator, so the other fields keep their places:
// "1001|2|m-1||<time>". A change to the order or the time format would change the ids of records
// already sent.
std::string FormationUploadId(const Observation& o) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}", o.owner_uid, o.squad_slot, o.uuid, o.team_uuid,
                                       base::FormatRfc3339Nano(o.timestamp));
  return base::Sha256Hex(base::AsBytes(text));
}

std::string FormationUploadRecordJson(const Observation& original) {
  // The classification writes into the record, so it runs on a copy and the caller's observation
  // stays as it was.
  Observation o = original;
  observe::ClassifyFormationSource(&o);
  JsonWriter w;
  w.BeginObject();
  w.Field("observationId", FormationUploadId(o));
  w.Field("observedAt", base::FormatRfc3339Nano(o.timestamp));
  w.Field("ownerUid", o.owner_uid);
  w.Field("ownerName", o.owner_name);
  w.Field("playerServer", o.player_server);
  // The fields under a condition are left out at zero, empty or false; playerServer, squadSlot and
  // power are written even at 0.
  if (o.owner_hq_level != 0) w.Field("ownerHqLevel", o.owner_hq_level);
  w.Field("allianceId", o.alliance_id);
  w.Field("allianceAbbr", o.alliance_abbr);
  w.Field("squadSlot", o.squad_slot);
  w.Field("power", o.power);
  if (o.drone_type != 0) w.Field("droneType", o.drone_type);
  if (o.drone_level != 0) w.Field("droneLevel", o.drone_level);
  if (o.march_target != 0) w.Field("marchTarget", o.march_target);
  if (o.status != 0) w.Field("marchStatus", o.status);
  if (!o.march_kind.empty()) w.Field("marchKind", o.march_kind);
  if (!o.formation_source.empty()) w.Field("formationSource", o.formation_source);
  if (o.is_truck) w.Field("isTruck", true);
  w.Key("heroes");
  observe::WriteHeroesOrNull(w, o.heroes);
  w.EndObject();
  return w.Take();
}

base::Result<UploadResult> Upload(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const std::vector<Observation>& observations, const UploadProgress& progress) {
  std::vector<std::string> records;
  for (const Observation& o : observations)
    if (FormationUploadable(o)) records.push_back(FormationUploadRecordJson(o));
  if (records.empty()) return base::Fail("no sanitized formations are available to sync");

  UploadResult total;
  for (size_t first = 0; first < records.size(); first += kFormationBatchSize) {
    const size_t end = std::min(records.size(), first + kFormationBatchSize);
    // For 250 records the calls are 0, 100 and 200 of 250; none follows the last batch.
    if (progress) progress(first, records.size());
    JsonWriter w;
    w.BeginObject();
    // The first index keeps ids apart when two batches read the same time.
    w.Field("batchId", BatchId(fmt::format("{}|{}", NowText(), first)));
    w.Key("records").BeginArray();
    for (size_t i = first; i < end; ++i) w.Raw(records[i]);
    w.EndArray();
    w.EndObject();
    auto answer = PostUpload(client, ctx, access_token, "/api/companion/v1/formations", w.Take());
    if (!answer) {
      // The count is what the service reported, not what was sent.
      if (total.uploaded < 1) return std::unexpected(answer.error());
      return base::WrapFail(fmt::format("synced {} formations then failed", total.uploaded), answer.error());
    }
    total.uploaded += answer->uploaded;
    // The count adds up over the batches, but id and time end as those of the last one.
    total.batch_id = answer->batch_id;
    total.synced_at = answer->synced_at;
  }
  return total;
}

}  // namespace ostvald::syncclient

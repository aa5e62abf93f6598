// The march log search and the spreadsheet export of the companion.
#include "base/json_read.h"
#include "base/json_writer.h"
#include "companion/account/account_message.h"
#include "companion/views/store_views.h"
#include "companion/instance/data_root.h"
#include "companion/views/formations_csv.h"
#include "storage/march_log.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace ostvald::companion {
namespace {

// Reads as many of the request's fields as the body holds; a body that is not JSON, or a
// field of another type, leaves the rest at their defaults.
storage::MarchLogsFilter ReadLogsRequest(std::string_view body) {
  storage::MarchLogsFilter f;
  auto json = base::ParseJson(body);
  if (!json || !json->is_object()) return f;
  auto text = [&](std::string_view key, std::string& out) {
    const auto it = json->find(key);
    if (it != json->end() && it->is_string()) out = it->get<std::string>();
  };
  text("eventType", f.event_type);
  text("field", f.field);
  text("query", f.query);
  text("date", f.date);
  const auto limit = json->find("limit");
  // A limit sent as "5" or 5.0 is not an integer in JSON and leaves the default in place.
  if (limit != json->end() && limit->is_number_integer()) f.limit = limit->get<int64_t>();
  return f;
}

}  // namespace

// Has three outcomes. No value means the 500 is already in the response and the caller must just
// return; false means the store was busy and nothing was read; true means the read succeeded.
std::optional<bool> StoreViews::TryReadStore(const std::filesystem::path& dir, HttpResponse& res,
                                               const std::function<base::Status(storage::Store&)>& read) {
  auto acquired = storage::TryWithStore(dir / "observer.db", read);
  if (!acquired) {
    PlainText(res, 500, SafeMessage(acquired.error().text()));
    return std::nullopt;
  }
  return *acquired;
}

void StoreViews::ApiLogs(const HttpRequest& req, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  const storage::MarchLogsFilter filter = ReadLogsRequest(req.body);
  storage::MarchLogsResult result;
  const auto acquired = TryReadStore(*dir, res, [&](storage::Store& store) -> base::Status {
    auto listed = storage::ListMarchLogs(store, base::Context::Background(), filter);
    if (!listed) return std::unexpected(listed.error());
    // The listing is local to the callback, so it is moved out to be written after the store has
    // been released.
    result = std::move(*listed);
    return base::Ok();
  });
  if (!acquired) return;
  base::JsonWriter w;
  // A busy store is answered as an empty listing with "busy" set, so the reader of the JSON finds
  // the usual keys. The limit echoes the request, or its default.
  if (!*acquired) {
    w.BeginObject();
    w.Key("rows").BeginArray().EndArray();
    w.Field("totalMatch", int64_t(0)).Field("scanned", int64_t(0)).Field("limit", filter.limit);
    w.Field("busy", true).Field("error", kStoreBusyText);
    w.EndObject();
  } else {
    storage::WriteJson(w, result);
  }
  WriteJson(res, w.Take());
}

// Reads all observations of the account into memory, then answers them as a download and leaves a
// notice with the count. Unlike the log search it has no busy answer: any failure of the store
// becomes a 500.
void StoreViews::ApiExportCsv(const HttpRequest&, HttpResponse& res) {
  const auto ctx = base::Context::Background();
  const auto dir = account_.OfficerAccountDirectory(ctx, res);
  if (!dir) return;
  // The whole snapshot is read before a byte is written, so a store error is a 500 and
  // never half a file.
  std::vector<observe::Observation> observations;
  auto status = storage::WithStore(*dir / "observer.db", [&](storage::Store& store) -> base::Status {
    storage::SnapshotRead read = storage::TakeSnapshot(store, ctx, 0);
    // The snapshot carries its own status, which has to be checked before the observations are
    // taken; returning it makes the failure that of the whole read.
    if (!read.status) return read.status;
    observations = std::move(read.snapshot.observations);
    return base::Ok();
  });
  if (!status) {
    PlainText(res, 500, SafeMessage(status.error().text()));
    return;
  }
  // Set only after the read has succeeded, so an error is never offered as an attachment.
  res.content_type = "text/csv; charset=utf-8";
  res.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(kCsvFileName) + "\"");
  res.body = FormationsCsv(observations);
  // With no observations the file is still sent, holding just its header record, and the notice
  // explains why. Three observations give "Exported 3 formations to quorvan-formations.csv."
  notices_.SetMessage(observations.empty() ? "Nothing to export yet: no formations have been captured for this alliance."
                                  : "Exported " + std::to_string(observations.size()) + " formations to " +
                                        std::string(kCsvFileName) + ".");
}

}  // namespace ostvald::companion

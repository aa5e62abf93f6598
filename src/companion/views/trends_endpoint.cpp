// The alliance's squad power over the season, for the trends view: each squad now and a
// week ago, and the alliance's total squad power per game day.
#include "base/json_writer.h"
#include "companion/views/store_views.h"
#include "storage/alliance_trend.h"
#include "storage/store.h"

namespace ostvald::companion {

void StoreViews::ApiTrends(const HttpRequest&, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  storage::AllianceTrend trend;
  const auto acquired = TryReadStore(*dir, res, [&](storage::Store& store) -> base::Status {
    auto read = storage::ReadAllianceTrend(store, base::Context::Background(), base::Now());
    if (!read) return std::unexpected(read.error());
    trend = std::move(*read);
    return base::Ok();
  });
  if (!acquired) return;
  base::JsonWriter w;
  if (!*acquired) {
    // The capture holds the store: answer at once, as the logs search does.
    w.BeginObject();
    w.Key("squads").BeginArray().EndArray();
    w.Key("days").BeginArray().EndArray();
    w.Field("busy", true).Field("error", kStoreBusyText).EndObject();
  } else {
    storage::WriteJson(w, trend);
  }
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

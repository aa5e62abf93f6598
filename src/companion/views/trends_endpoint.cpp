// The trends view: "/api/trends" answers the alliance's squad power over the season (each
// squad now and a week ago, the total per game day) and the members the donation weeks name;
// "/api/trends/member" answers one member's VS score and donations week by week, read from
// that member's rows, so the view never loads every week to draw one member.
#include "base/json_writer.h"
#include "companion/views/store_views.h"
#include "storage/alliance_trend.h"
#include "storage/season_lists.h"
#include "storage/store.h"

namespace ostvald::companion {
namespace {

void WriteWeekValues(base::JsonWriter& w, std::string_view key, const std::vector<storage::WeekValue>& weeks) {
  w.Key(key).BeginArray();
  for (const storage::WeekValue& v : weeks) w.BeginObject().Field("monday", v.monday).Field("value", v.value).EndObject();
  w.EndArray();
}

}  // namespace

void StoreViews::ApiTrends(const HttpRequest&, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  storage::AllianceTrend trend;
  std::vector<storage::WeekMember> members;
  const auto acquired = TryReadStore(*dir, res, [&](storage::Store& store) -> base::Status {
    auto read = storage::ReadAllianceTrend(store, base::Context::Background(), base::Now());
    if (!read) return std::unexpected(read.error());
    trend = std::move(*read);
    auto named = storage::ReadDonationWeekMembers(store, base::Context::Background());
    if (!named) return std::unexpected(named.error());
    members = std::move(*named);
    return base::Ok();
  });
  if (!acquired) return;
  base::JsonWriter w;
  if (!*acquired) {
    // The capture holds the store: answer at once, as the logs search does.
    w.BeginObject();
    w.Key("squads").BeginArray().EndArray();
    w.Key("days").BeginArray().EndArray();
    w.Key("members").BeginArray().EndArray();
    w.Field("busy", true).Field("error", kStoreBusyText).EndObject();
    WriteJson(res, w.Take());
    return;
  }
  w.BeginObject();
  storage::WriteFields(w, trend);
  w.Key("members").BeginArray();
  for (const storage::WeekMember& m : members) w.BeginObject().Field("uid", m.uid).Field("name", m.name).EndObject();
  w.EndArray();
  w.EndObject();
  WriteJson(res, w.Take());
}

void StoreViews::ApiMemberTrend(const HttpRequest& req, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  auto uid = ReadUidRequest(req.body);
  if (!uid) {
    PlainText(res, 400, "member trend: " + uid.error().text());
    return;
  }
  storage::MemberWeeks weeks;
  const auto acquired = TryReadStore(*dir, res, [&](storage::Store& store) -> base::Status {
    auto read = storage::ReadMemberWeeks(store, base::Context::Background(), *uid);
    if (!read) return std::unexpected(read.error());
    weeks = std::move(*read);
    return base::Ok();
  });
  if (!acquired) return;
  base::JsonWriter w;
  w.BeginObject().Field("uid", *uid);
  WriteWeekValues(w, "vs", weeks.vs);
  WriteWeekValues(w, "donations", weeks.donations);
  if (!*acquired) w.Field("busy", true).Field("error", kStoreBusyText);
  w.EndObject();
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

// "/api/list": the lists that grow with the season, a page at a time, for the view that shows
// them. The status document carries their counts; the page asks for the items it draws.
//
// The body names the list and the page: {"list": "vsWeeks" | "donations" | "events" |
// "formations", "offset": n, "limit": n, "season": bool (formations only)}. A name, a key or a
// value the endpoint does not know is a 400 with the reason, never a guess or a full dump.
#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "companion/views/store_views.h"
#include "storage/season_lists.h"
#include "storage/status_snapshot.h"

namespace ostvald::companion {
namespace {

// The largest page: a page of formations is this many owners, of weeks this many weeks.
constexpr int64_t kMaxPageLimit = 100;

struct ListRequest {
  std::string list;
  storage::PageRange range{0, 20};
  bool season = false;
};

base::Result<int64_t> WholeNumber(const nlohmann::json& v, std::string_view key, int64_t low, int64_t high) {
  if (!v.is_number_integer()) return base::Fail(std::string(key) + " must be a whole number");
  const int64_t n = v.get<int64_t>();
  if (n < low || n > high)
    return base::Fail(std::string(key) + " must be from " + std::to_string(low) + " to " + std::to_string(high));
  return n;
}

base::Result<ListRequest> ReadListRequest(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::Fail("the body must be a JSON object");
  ListRequest r;
  for (const auto& [key, value] : json.items()) {
    if (key == "list") {
      if (!value.is_string()) return base::Fail("list must be a text");
      r.list = value.get<std::string>();
    } else if (key == "offset") {
      auto n = WholeNumber(value, key, 0, std::numeric_limits<int32_t>::max());
      if (!n) return std::unexpected(n.error());
      r.range.offset = *n;
    } else if (key == "limit") {
      auto n = WholeNumber(value, key, 1, kMaxPageLimit);
      if (!n) return std::unexpected(n.error());
      r.range.limit = *n;
    } else if (key == "season") {
      if (!value.is_boolean()) return base::Fail("season must be true or false");
      r.season = value.get<bool>();
    } else {
      return base::Fail("unknown field " + nlohmann::json(key).dump());
    }
  }
  if (r.list != "vsWeeks" && r.list != "donations" && r.list != "events" && r.list != "formations")
    return base::Fail("unknown list " + nlohmann::json(r.list).dump() + " (vsWeeks, donations, events or formations)");
  if (r.season && r.list != "formations") return base::Fail("season applies to the formations list only");
  return r;
}

}  // namespace

void StoreViews::ApiList(const HttpRequest& req, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  auto request = ReadListRequest(req.body);
  if (!request) {
    PlainText(res, 400, "bad list request: " + request.error().text());
    return;
  }
  const auto ctx = base::Context::Background();
  storage::ListPage page;
  int64_t rows = -1;
  std::string out_of_range;
  const auto read = [&](storage::Store& store) -> base::Status {
    base::Result<storage::ListPage> got;
    if (request->list == "formations") {
      // The cards the status refresh keeps, when it is not using them: a page already drawn is
      // not decoded again, and the refresh finds this page's cards ready.
      status_.TryWithCards([&](storage::FormationCards* cards) {
        static const storage::FormationCards kNone;
        auto formations = storage::ReadFormationPage(store, ctx, cards ? *cards : kNone, request->season, request->range);
        if (!formations) {
          got = std::unexpected(formations.error());
          return;
        }
        if (cards) cards->merge(formations->cards);
        rows = formations->rows;
        got = storage::ListPage{formations->total, {}, std::move(formations->items)};
      });
    } else if (request->list == "vsWeeks") {
      got = storage::ReadVsWeekPage(store, ctx, request->range);
    } else if (request->list == "donations") {
      got = storage::ReadDonationWeekPage(store, ctx, request->range);
    } else {
      got = storage::ReadEventResultPage(store, ctx, request->range);
    }
    if (!got) {
      if (!got.error().Is(storage::kOutOfRange)) return std::unexpected(got.error());
      out_of_range = got.error().text();
      return base::Ok();
    }
    page = std::move(*got);
    return base::Ok();
  };
  // A status refresh holds the store for short units at a time: the page's read waits for the
  // next gap, a capture that holds it longer gets the busy answer.
  std::optional<bool> acquired;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);;) {
    acquired = TryReadStore(*dir, res, read);
    if (!acquired || *acquired || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!acquired) return;
  if (!out_of_range.empty()) {
    PlainText(res, 400, "bad list request: " + out_of_range);
    return;
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Field("list", request->list);
  if (request->list == "formations") w.Field("season", request->season);
  w.Field("offset", request->range.offset).Field("limit", request->range.limit);
  if (!*acquired) {
    // The capture holds the store: answer at once, as the logs search does.
    w.Field("total", int64_t(0));
    w.Key("items").BeginArray().EndArray();
    w.Field("busy", true).Field("error", kStoreBusyText);
  } else {
    w.Field("total", page.total);
    if (rows >= 0) w.Field("rows", rows);
    if (!page.keys.empty()) {
      w.Key("keys").BeginArray();
      for (const std::string& k : page.keys) w.String(k);
      w.EndArray();
    }
    w.Key("items").Raw(page.items);
  }
  w.EndObject();
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

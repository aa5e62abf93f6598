// One player's squad power over the season, for the plot the rally view opens.
#include <optional>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "companion/account/account_message.h"
#include "companion/views/store_views.h"
#include "companion/instance/data_root.h"
#include "storage/power_history.h"
#include "storage/store.h"

namespace ostvald::companion {
namespace {

// The limit is inclusive: a uid of 64 passes, one of 65 is refused.
constexpr size_t kMaxUidChars = 64;

}  // namespace

// Serves both the power history and the member trend. Each endpoint puts its own prefix before the
// error text and sends it in a 400, so the messages must make sense to the page.
base::Result<std::string> ReadUidRequest(std::string_view body) {
  auto json = base::ParseJson(body);
  if (!json || !json->is_object()) return base::Fail("the request body must be a JSON object with a player's uid");
  const auto it = json->find("uid");
  if (it == json->end() || !it->is_string()) return base::Fail("the request body must name a player's uid as text");
  std::string uid = it->get<std::string>();
  // size() counts bytes, which equals characters for any uid that passes, as the loop below lets
  // through ASCII only. The empty case must be caught here, since the loop would accept it.
  if (uid.empty() || uid.size() > kMaxUidChars) return base::Fail("the uid must be 1 to 64 characters");
  for (char c : uid) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return base::Fail("the uid may hold only letters, digits, '-' and '_'");
  }
  return uid;
}

void StoreViews::ApiPowerHistory(const HttpRequest& req, HttpResponse& res) {
  const auto dir = account_.SignedInAccountDirectory(res);
  if (!dir) return;
  auto uid = ReadUidRequest(req.body);
  if (!uid) {
    PlainText(res, 400, "power history: " + uid.error().text());
    return;
  }
  // Lives outside the lambda so that the result outlasts the read; it is filled only when the read
  // succeeds.
  storage::PowerHistory history;
  const auto acquired = TryReadStore(*dir, res, [&](storage::Store& store) -> base::Status {
    auto read = storage::ReadPowerHistory(store, base::Context::Background(), *uid);
    if (!read) return std::unexpected(read.error());
    history = std::move(*read);
    return base::Ok();
  });
  // Nothing here means TryReadStore has already answered with a 500, so res must not be written
  // again.
  if (!acquired) return;
  base::JsonWriter w;
  if (!*acquired) {
    // The capture holds the store: answer at once, as the logs search does.
    w.BeginObject().Field("uid", *uid);
    w.Key("squads").BeginArray().EndArray();
    w.Field("busy", true).Field("error", kStoreBusyText).EndObject();
  } else {
    storage::WriteJson(w, history);
  }
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

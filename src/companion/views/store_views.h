// The page's views of the signed-in alliance's store: the march log search and the
// spreadsheet export (logs_export.cpp), the power history (power_history_endpoint.cpp), the
// trends (trends_endpoint.cpp) and the season lists (season_lists_endpoint.cpp). The views
// own no state and take no lock of their own: each request asks the account for its folder
// and reads the store without waiting for a capture that holds it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "companion/account/account_area.h"
#include "companion/http/http_message.h"
#include "companion/status/page_notices.h"
#include "companion/status/status_area.h"

namespace ostvald::storage {
class Store;
}

namespace ostvald::companion {

// The answer of a store search while a capture holds the store.
inline constexpr std::string_view kStoreBusyText = "capture is writing; try Reload in a moment";

// The player a view asks about, from a body {"uid":"…"}: game uids are digits; letters, '-'
// and '_' are let through for other id forms, nothing else; at most 64 characters.
base::Result<std::string> ReadUidRequest(std::string_view body);

class StoreViews {
 public:
  StoreViews(AccountArea& account, StatusArea& status, PageNotices& notices)
      : account_(account), status_(status), notices_(notices) {}
  StoreViews(const StoreViews&) = delete;
  StoreViews& operator=(const StoreViews&) = delete;

  void ApiLogs(const HttpRequest& req, HttpResponse& res);
  void ApiExportCsv(const HttpRequest& req, HttpResponse& res);
  void ApiPowerHistory(const HttpRequest& req, HttpResponse& res);
  void ApiTrends(const HttpRequest& req, HttpResponse& res);
  void ApiMemberTrend(const HttpRequest& req, HttpResponse& res);
  void ApiList(const HttpRequest& req, HttpResponse& res);

 private:
  // Runs `read` on the folder's store if no capture holds it: true when it ran, false when the
  // store was busy (the caller answers with kStoreBusyText), nothing with a 500 answered. The
  // status refresh holds the store for short units at a time: the read waits up to two
  // seconds for the next gap, as only a capture holds it longer.
  std::optional<bool> TryReadStore(const std::filesystem::path& dir, HttpResponse& res,
                                   const std::function<base::Status(storage::Store&)>& read);

  AccountArea& account_;
  StatusArea& status_;
  PageNotices& notices_;
};

}  // namespace ostvald::companion

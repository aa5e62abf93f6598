// The service area of the companion: the web service's origin, the update check with its
// cached answer, and the endpoints that check for and open a new release. It owns its state
// (the update checker has its own lock); the status document reads the answer through it.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "companion/http/http_message.h"
#include "companion/service/update_check.h"

namespace ostvald::companion {

class ServiceArea {
 public:
  using OpenUrlFn = std::function<base::Status(const std::string&)>;

  // `api_origin` as ApiOrigin() gives it; `open_url` hands an address to the user's browser.
  ServiceArea(std::string api_origin, UpdateChecker::FetchFn fetch, OpenUrlFn open_url);

  const std::string& api_origin() const { return api_origin_; }

  // updateInfo(force): never waits for the network unless forced.
  UpdateInfo CurrentUpdateInfo(bool force);
  UpdateInfo Baseline() const { return updates_.Baseline(); }
  std::optional<UpdateInfo> Cached() const { return updates_.Cached(); }
  // Keeps the update answer fresh until `stop`: a check at once, then one whenever the last
  // answer expires, so that no request ever has to start one.
  void KeepUpdateFresh(std::stop_token stop);

  // POST "/api/update": a forced check.
  void ApiUpdateCheck(const HttpRequest& req, HttpResponse& res);
  // POST "/api/update/open": opens the download of the newest release.
  void ApiUpdateOpen(const HttpRequest& req, HttpResponse& res);

 private:
  const std::string api_origin_;
  const OpenUrlFn open_url_;
  UpdateChecker updates_;
};

}  // namespace ostvald::companion

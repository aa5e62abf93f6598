// The service area's endpoints: the update check and the opening of the download.
#include "base/json_writer.h"
#include "base/text.h"
#include "companion/companion_app.h"
#include "companion/service/service_origin.h"
#include "companion/service/version.h"

namespace ostvald::companion {

// Only a forced call may reach the network, under a deadline. Otherwise the kept answer is
// returned, or the baseline when none is fresh.
UpdateInfo CompanionApp::CurrentUpdateInfo(bool force) {
  if (force) {
    return updates_.CheckLatest(base::Context::WithTimeout(base::Context::Background(), kUpdateCheckTimeout), true);
  }
  if (auto cached = updates_.Cached()) return *cached;
  return updates_.Baseline();
}

void CompanionApp::ApiUpdateCheck(const HttpRequest&, HttpResponse& res) {
  base::JsonWriter w;
  WriteUpdateInfo(w, CurrentUpdateInfo(true));
  WriteJSON(res, w.Take());
}

void CompanionApp::ApiUpdateOpen(const HttpRequest&, HttpResponse& res) {
  const UpdateInfo info = CurrentUpdateInfo(true);
  std::string target(TrimSpace(info.download_url));
  // The release page stands in when there is no direct download; 404 is left for when both are
  // blank.
  if (target.empty()) target = std::string(TrimSpace(info.html_url));
  if (target.empty()) {
    PlainText(res, 404, "No download URL available yet.");
    return;
  }
  // The address comes from the service's answer, so it is checked before it is handed to open_url.
  if (!ServiceURLAllowed(target, config_.api_origin)) {
    PlainText(res, 500, "Could not open download: the service sent a download address that is not https");
    return;
  }
  if (auto opened = config_.open_url(target); !opened) {
    PlainText(res, 500, "Could not open download: " + opened.error().text());
    return;
  }
  base::JsonWriter w;
  // `downloadUrl` names the address that was opened, which may be the release page.
  w.BeginObject().Field("opened", true).Field("downloadUrl", target).Field("latest", info.latest).EndObject();
  WriteJSON(res, w.Take());
}

}  // namespace ostvald::companion

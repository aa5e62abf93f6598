// The service area: the update answer and its endpoints.
#include "base/json_writer.h"
#include "base/text.h"
#include "companion/service/service_area.h"
#include "companion/service/service_origin.h"
#include "companion/service/version.h"

namespace ostvald::companion {

// The checker is built from the member api_origin_, not from the parameter, which has been moved
// from by then. This relies on api_origin_ being declared before updates_.
ServiceArea::ServiceArea(std::string api_origin, UpdateChecker::FetchFn fetch, OpenUrlFn open_url)
    : api_origin_(std::move(api_origin)), open_url_(std::move(open_url)), updates_(api_origin_, std::move(fetch)) {}

void ServiceArea::KeepUpdateFresh(std::stop_token stop) {
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  // One context covers both the running check and the long wait, so a stop ends either without
  // waiting for its full time.
  std::stop_callback cancel_on_stop(stop, [ctx] { ctx.Cancel(); });
  while (!stop.stop_requested()) {
    updates_.CheckLatest(base::Context::WithTimeout(ctx, kUpdateCheckTimeout), false);
    if (ctx.WaitFor(kUpdateCacheLifetime)) return;
  }
}

// Unforced calls take the cached answer or, without a fresh one, just this program's version and
// channel.
UpdateInfo ServiceArea::CurrentUpdateInfo(bool force) {
  if (force) {
    return updates_.CheckLatest(base::Context::WithTimeout(base::Context::Background(), kUpdateCheckTimeout), true);
  }
  if (auto cached = updates_.Cached()) return *cached;
  return updates_.Baseline();
}

void ServiceArea::ApiUpdateCheck(const HttpRequest&, HttpResponse& res) {
  base::JsonWriter w;
  WriteUpdateInfo(w, CurrentUpdateInfo(true));
  WriteJson(res, w.Take());
}

void ServiceArea::ApiUpdateOpen(const HttpRequest&, HttpResponse& res) {
  // After a failed check the answer still carries the last good release, so its download can be
  // opened while the service is down.
  const UpdateInfo info = CurrentUpdateInfo(true);
  std::string target(TrimSpace(info.download_url));
  if (target.empty()) target = std::string(TrimSpace(info.html_url));
  if (target.empty()) {
    PlainText(res, 404, "No download URL available yet.");
    return;
  }
  // The address comes from the service's answer, so it is checked before it is handed to the
  // browser.
  if (!ServiceUrlAllowed(target, api_origin_)) {
    PlainText(res, 500, "Could not open download: the service sent a download address that is not https");
    return;
  }
  if (auto opened = open_url_(target); !opened) {
    PlainText(res, 500, "Could not open download: " + opened.error().text());
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Field("opened", true).Field("downloadUrl", target).Field("latest", info.latest).EndObject();
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

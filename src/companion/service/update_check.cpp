/*
 * Asks the service for its newest release and keeps the answer for the status document and the
 * update routes. CheckLatest decides under the mutex whether to use the cache, wait for a running
 * check or start one; RunCheck does the network work without the lock and reports problems in
 * check_error. The result is then merged with the last good answer and stored before the waiting
 * callers are woken.
 */
#include "companion/service/update_check.h"

#include <cctype>

#include <fmt/format.h>

#include "companion/account/account_message.h"
#include "companion/local_time.h"
#include "companion/service/version.h"

namespace ostvald::companion {
namespace {

#ifndef _WIN32
// Whether the address names a Windows installer (".exe" or ".msi", before any query).
bool IsWindowsInstaller(std::string_view url) {
  url = TrimSpace(url);
  url = url.substr(0, url.find_first_of("?#"));
  // An address shorter than four characters is taken whole. "setup.EXE?v=2" loses its query,
  // leaves ".EXE" and matches once lowered.
  std::string tail(url.substr(url.size() >= 4 ? url.size() - 4 : 0));
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe" || tail == ".msi";
}
#endif

// The download offered to this system: the service's Windows builds only on Windows; a Linux
// companion is sent to the release page instead of an installer it cannot run.
std::string DownloadForThisSystem(const Latest& latest) {
#ifdef _WIN32
  return FirstNonEmpty({latest.download_url, latest.windows_x64, latest.html_url});
#else
  // An installer address is replaced by an empty string, so the choice falls through to the
  // release page.
  return FirstNonEmpty({IsWindowsInstaller(latest.download_url) ? "" : latest.download_url, latest.html_url});
#endif
}

}  // namespace

void WriteUpdateInfo(base::JsonWriter& w, const UpdateInfo& info) {
  w.BeginObject();
  w.Field("current", info.current);
  w.Field("channel", info.channel);
  w.FieldUnlessEmpty("latest", info.latest);
  w.Field("available", info.available);
  w.FieldUnlessEmpty("downloadUrl", info.download_url);
  w.FieldUnlessEmpty("htmlUrl", info.html_url);
  w.FieldUnlessEmpty("notes", info.notes);
  w.FieldUnlessEmpty("checkedAt", info.checked_at);
  w.FieldUnlessEmpty("checkError", info.check_error);
  w.EndObject();
}

base::Result<Latest> LatestFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("invalid latest payload");
  using base::JsonString;
  // The values are matched to the fields by position, so this order must follow the declaration of
  // Latest.
  return Latest{JsonString(j, "version"),     JsonString(j, "channel"),      JsonString(j, "tag"),
                JsonString(j, "notes"),       JsonString(j, "htmlUrl"),      JsonString(j, "downloadUrl"),
                JsonString(j, "windowsX64"),  JsonString(j, "windowsArm64"), JsonString(j, "publishedAt"),
                base::JsonBool(j, "beta")};
}

UpdateChecker::UpdateChecker(std::string api_origin, FetchFn fetch)
    : api_origin_(std::move(api_origin)), fetch_(std::move(fetch)) {}

UpdateInfo UpdateChecker::Baseline() const {
  UpdateInfo info;
  info.current = Normalize(Version());
  info.channel = std::string(Channel());
  return info;
}

std::optional<UpdateInfo> UpdateChecker::Cached() const {
  std::lock_guard lock(mu_);
  if (cached_ && base::Now().Sub(cached_at_) < kUpdateCacheLifetime) return cached_;
  return std::nullopt;
}

UpdateInfo UpdateChecker::CheckLatest(const base::Context& ctx, bool force) {
  std::unique_lock lock(mu_);
  if (!force && cached_ && base::Now().Sub(cached_at_) < kUpdateCacheLifetime) return *cached_;
  if (in_flight_) {
    // The running check is as fresh as a new one would be; its answer serves this caller too.
    const uint64_t seen = finished_checks_;
    done_.wait(lock, [&] { return finished_checks_ != seen; });
    return *cached_;
  }
  in_flight_ = true;
  // The lock is not held during the request, so Cached() does not block for the seconds a slow
  // service may take.
  lock.unlock();
  UpdateInfo info = RunCheck(ctx);
  lock.lock();
  // A failed check keeps the release the last good one found; the failure is told beside it.
  if (!info.check_error.empty() && last_good_) {
    const std::string problem = info.check_error;
    // This copies the good answer whole, checked_at included, so the time shown is that of the
    // last good check.
    info = *last_good_;
    info.check_error = problem;
  }
  if (info.check_error.empty()) last_good_ = info;
  // A failed answer is cached like a good one, so unforced calls do not ask the service again
  // until it expires.
  cached_ = info;
  cached_at_ = base::Now();
  in_flight_ = false;
  ++finished_checks_;
  done_.notify_all();
  return info;
}

UpdateInfo UpdateChecker::RunCheck(const base::Context& ctx) const {
  UpdateInfo info = Baseline();
  info.checked_at = FormatLocalRfc3339(base::Now());
  // Trailing slashes are cut so that the joined path does not start with a double one.
  std::string_view origin = TrimSpace(api_origin_);
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (origin.empty()) {
    info.check_error = "api origin missing";
    return info;
  }
  FetchRequest request;
  request.url = std::string(origin) + "/api/companion/latest";
  request.headers = {"Accept: application/json", "User-Agent: QUORVAN-Companion/" + info.current};
  request.timeout = kUpdateCheckTimeout;
  auto reply = fetch_(ctx, request);
  if (!reply) {
    info.check_error = ServiceProblem(reply.error());
    return info;
  }
  if (reply->status != 200) {
    info.check_error = fmt::format("latest HTTP {}", reply->status);
    return info;
  }
  auto parsed = base::ParseJson(reply->body);
  // Text that is not JSON and JSON that is not an object end in the same error.
  auto latest = parsed ? LatestFromJson(*parsed) : base::Result<Latest>(base::Fail("invalid latest payload"));
  if (!latest) {
    info.check_error = "invalid latest payload";
    return info;
  }
  info.latest = Normalize(latest->version);
  // The tag stands in when the service names no version.
  if (info.latest.empty()) info.latest = Normalize(latest->tag);
  info.notes = std::string(TrimSpace(latest->notes));
  info.html_url = std::string(TrimSpace(latest->html_url));
  info.download_url = DownloadForThisSystem(*latest);
  // A release equal to or older than this program is still reported in latest, but not as
  // available.
  info.available = !info.latest.empty() && Compare(info.latest, info.current) > 0;
  return info;
}

}  // namespace ostvald::companion

// The update check: asks the web service for the newest release, compares it with this
// program's version and keeps the answer, success or failure, for 30 minutes. A failure
// keeps the release the last good answer named, with the failure in check_error. One check runs
// at a time; a caller that arrives while one runs gets that check's answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "companion/http_fetch.h"

namespace ostvald::companion {

// What the status document and the update routes report.
struct UpdateInfo {
  std::string current;
  std::string channel;
  std::string latest;  // omitted when empty
  bool available = false;
  std::string download_url;  // these five are omitted when empty
  std::string html_url;
  std::string notes;
  std::string checked_at;
  std::string check_error;
};
void WriteUpdateInfo(base::JsonWriter& w, const UpdateInfo& info);

// The service's answer; every field but version may be missing.
struct Latest {
  std::string version;
  std::string channel;
  std::string tag;
  std::string notes;
  std::string html_url;
  std::string download_url;
  std::string windows_x64;
  std::string windows_arm64;
  std::string published_at;
  bool beta = false;
};
// Fails for a value that is not a JSON object.
base::Result<Latest> LatestFromJson(const base::Json& j);

inline constexpr std::chrono::minutes kUpdateCacheLifetime{30};
inline constexpr std::chrono::seconds kUpdateCheckTimeout{8};

class UpdateChecker {
 public:
  using FetchFn = std::function<base::Result<FetchReply>(const base::Context&, const FetchRequest&)>;

  // `api_origin` as ApiOrigin() gives it.
  explicit UpdateChecker(std::string api_origin, FetchFn fetch = Fetch);

  // Only this program's version and channel: what is known before any check.
  UpdateInfo Baseline() const;
  // The stored answer while it is younger than 30 minutes.
  std::optional<UpdateInfo> Cached() const;
  // The cached answer when fresh and not forced; otherwise the answer of a check, this
  // call's own or the one already running. Never fails: problems land in check_error.
  UpdateInfo CheckLatest(const base::Context& ctx, bool force);

 private:
  UpdateInfo RunCheck(const base::Context& ctx) const;

  const std::string api_origin_;
  const FetchFn fetch_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::optional<UpdateInfo> cached_;
  std::optional<UpdateInfo> last_good_;  // the last check that got an answer
  base::Time cached_at_;
  bool in_flight_ = false;
  uint64_t finished_checks_ = 0;
};

}  // namespace ostvald::companion

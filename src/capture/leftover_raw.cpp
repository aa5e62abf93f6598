#include "capture/leftover_raw.h"

#include <algorithm>
#include <vector>

#include "capture/capture_session.h"
#include "capture/live_catchup.h"

namespace ostvald::capture {

int FinalizeLeftoverRaw(const LeftoverTarget& target, const std::function<void(const std::string&)>& logf) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(target.raw_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("ostvald-") && name.ends_with(".pcap") && it->is_regular_file()) found.push_back(it->path());
  }
  // The names carry the start time, so name order is capture order.
  std::sort(found.begin(), found.end());
  int done = 0;
  for (const auto& raw : found) {
    logf("Unfinished capture found — finalizing " + raw.filename().string());
    base::Status finalized = FinalizeCapture(raw.string(), target.out, target.uid, target.alliance,
                                             target.expected_server, target.expected_alliance_tag);
    if (!finalized) logf("Decode of the unfinished capture failed: " + finalized.error().text());
    if (auto removed = RemoveSensitiveRaw(raw.string()); !removed) {
      logf("WARNING: could not delete the sensitive raw capture " + raw.string() + ": " + removed.error().text());
      continue;
    }
    logf(finalized ? "Unfinished capture finalized and its raw capture deleted"
                   : "Sensitive raw capture of the unfinished capture deleted");
    if (finalized) ++done;
  }
  return done;
}

}  // namespace ostvald::capture

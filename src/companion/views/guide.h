// The first-run setup guide: which steps the page still shows (welcome, login, disclaimer,
// npcap, enroll), the consent flags kept in the data root's "guide.json", and whether the
// guide may be completed. SetupGuide is the page's guide: the progress under its own lock
// and the route that records a step.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "companion/http/http_message.h"

namespace ostvald::companion {

struct GuideProgress {
  bool welcome = false;
  bool disclaimer = false;
  bool complete = false;
};

// The facts the derived steps depend on.
struct GuideFacts {
  bool logged_in = false;
  bool npcap_ready = false;
  std::string uid;  // the enrolled observer's uid
};

// The "setup" object of the status document.
struct SetupStatus {
  bool complete = false;
  std::string step;                // the first pending step, empty when none
  std::vector<std::string> steps;  // the steps the page counts
  std::vector<std::string> done;
};
SetupStatus MakeSetupStatus(const GuideProgress& progress, const GuideFacts& facts);
void WriteSetupStatus(base::JsonWriter& w, const SetupStatus& status);

std::filesystem::path GuidePath(const std::filesystem::path& data_dir);
// All flags false when the file is missing, unreadable or not a guide.
GuideProgress LoadGuide(const std::filesystem::path& data_dir);
// Creates the data root (0700) when needed and replaces the file whole (0600).
base::Status WriteGuide(const std::filesystem::path& data_dir, const GuideProgress& progress);

// Reads the body of POST "/api/guide": {"step": "..."} of at most 1024 bytes. The error
// texts are the route's answers: "invalid guide step", "unknown guide step".
base::Result<std::string> ParseGuideStep(std::string_view body);

class SetupGuide {
 public:
  // Reads the progress from the data root. `setup_ready` says whether the rest of the setup
  // is done (a fresh officer's sign-in, the enrolment, the capture library); it is called
  // with the guide's lock released.
  SetupGuide(std::filesystem::path data_dir, std::function<bool()> setup_ready);
  SetupGuide(const SetupGuide&) = delete;
  SetupGuide& operator=(const SetupGuide&) = delete;

  GuideProgress Progress() const;
  // POST "/api/guide": records a step; "complete" only once the setup is finished.
  void ApiGuide(const HttpRequest& req, HttpResponse& res);

 private:
  const std::filesystem::path data_dir_;
  const std::function<bool()> setup_ready_;
  mutable std::mutex mu_;  // guards progress_
  GuideProgress progress_;
};

}  // namespace ostvald::companion

// The first-run setup guide: which steps the page still shows (welcome, login, disclaimer,
// npcap, enroll), the consent flags kept in the data root's "guide.json", and whether the
// guide may be completed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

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

}  // namespace ostvald::companion

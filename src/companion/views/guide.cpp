/*
 * Works out what is left of the first-run setup and stores the part that cannot be derived. The
 * two consents and the completion flag sit in a JSON file, read once when SetupGuide is built and
 * rewritten after each accepted step; login, capture library and enrolment arrive as facts
 * whenever the status is made. A posted step passes ParseGuideStep, then for "complete" a
 * readiness check, then sets its flag under the lock, and the file is written last.
 */
#include "companion/views/guide.h"

#include "base/files.h"
#include "base/json_read.h"
#include "platform/host_paths.h"

namespace ostvald::companion {

SetupStatus MakeSetupStatus(const GuideProgress& progress, const GuideFacts& facts) {
  SetupStatus s;
  s.complete = progress.complete;
  const bool enrolled = !facts.uid.empty();
  if (!progress.complete) {
    std::vector<std::string> pending;
    if (!progress.welcome) pending.push_back("welcome");
    if (!facts.logged_in) pending.push_back("login");
    if (!progress.disclaimer) pending.push_back("disclaimer");
    if (!facts.npcap_ready) pending.push_back("npcap");
    if (!enrolled) pending.push_back("enroll");
    // With nothing pending, step and steps stay empty while complete is still false: the setup is
    // ready to be closed but has not been.
    if (!pending.empty()) {
      s.step = pending.front();
      // Welcome and disclaimer always count; the other steps only while they are open.
      s.steps.push_back("welcome");
      if (!facts.logged_in) s.steps.push_back("login");
      s.steps.push_back("disclaimer");
      if (!facts.npcap_ready) s.steps.push_back("npcap");
      if (!enrolled) s.steps.push_back("enroll");
    }
  }
  // The done list follows the current facts even after completion, so a finished guide loses
  // "login" again when the user signs out.
  if (progress.welcome) s.done.push_back("welcome");
  if (facts.logged_in) s.done.push_back("login");
  if (progress.disclaimer) s.done.push_back("disclaimer");
  if (facts.npcap_ready) s.done.push_back("npcap");
  if (enrolled) s.done.push_back("enroll");
  return s;
}

void WriteSetupStatus(base::JsonWriter& w, const SetupStatus& status) {
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    w.Key(key).BeginArray();
    for (const std::string& item : items) w.String(item);
    w.EndArray();
  };
  w.BeginObject();
  w.Field("complete", status.complete);
  w.Field("step", status.step);
  list("steps", status.steps);
  list("done", status.done);
  w.EndObject();
}

std::filesystem::path GuidePath(const std::filesystem::path& data_dir) { return data_dir / "guide.json"; }

GuideProgress LoadGuide(const std::filesystem::path& data_dir) {
  auto text = base::ReadFile(GuidePath(data_dir));
  if (!text) return {};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {};
  // The values fill GuideProgress by position. All three are bool, so reordering the struct's
  // fields would swap flags without a compile error.
  return {base::JsonBool(*parsed, "welcome"), base::JsonBool(*parsed, "disclaimer"), base::JsonBool(*parsed, "complete")};
}

base::Status WriteGuide(const std::filesystem::path& data_dir, const GuideProgress& progress) {
  if (auto s = platform::MakePrivateDirs(data_dir); !s) return s;
  base::JsonWriter w;
  w.BeginObject()
      .Field("welcome", progress.welcome)
      .Field("disclaimer", progress.disclaimer)
      .Field("complete", progress.complete)
      .EndObject();
  return base::WriteFileAtomic(GuidePath(data_dir), w.str() + "\n", 0600);
}

base::Result<std::string> ParseGuideStep(std::string_view body) {
  constexpr size_t kMaxBody = 1024;
  if (body.size() > kMaxBody) return base::Fail("invalid guide step");
  auto parsed = base::ParseJson(body);
  // A body of null passes here and ends as an empty name, so it is refused below as "unknown", not
  // "invalid".
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return base::Fail("invalid guide step");
  const base::Json& step = base::JsonMember(*parsed, "step");
  if (!step.is_null() && !step.is_string()) return base::Fail("invalid guide step");
  std::string name = step.is_string() ? step.get<std::string>() : std::string();
  if (name != "welcome" && name != "disclaimer" && name != "complete") return base::Fail("unknown guide step");
  return name;
}

// Members are initialised in declaration order, so data_dir_ already holds the path when LoadGuide
// reads it; the parameter has been moved from by then.
SetupGuide::SetupGuide(std::filesystem::path data_dir, std::function<bool()> setup_ready)
    : data_dir_(std::move(data_dir)), setup_ready_(std::move(setup_ready)), progress_(LoadGuide(data_dir_)) {}

GuideProgress SetupGuide::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void SetupGuide::ApiGuide(const HttpRequest& req, HttpResponse& res) {
  auto step = ParseGuideStep(req.body);
  if (!step) {
    PlainText(res, 400, step.error().text());
    return;
  }
  if (*step == "complete") {
    // Flags are only ever set, never cleared, so the consents seen in this copy still hold when
    // the lock is taken again below.
    const GuideProgress now = Progress();
    if (!now.welcome || !now.disclaimer || !setup_ready_()) {
      PlainText(res, 409, "setup is not finished");
      return;
    }
  }
  GuideProgress progress;
  {
    std::lock_guard lock(mu_);
    if (*step == "welcome") progress_.welcome = true;
    if (*step == "disclaimer") progress_.disclaimer = true;
    if (*step == "complete") progress_.complete = true;
    progress = progress_;
  }
  if (auto s = WriteGuide(data_dir_, progress); !s) {
    PlainText(res, 500, s.error().text());
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Field("ok", true).EndObject();
  WriteJson(res, w.Take());
}

}  // namespace ostvald::companion

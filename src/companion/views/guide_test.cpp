/*
 * Tests the guide's free functions without a server: the derived step lists and their JSON, the
 * accepted and refused request bodies, and the file's round trip on disk. The tables compare whole
 * lists and exact texts, so the order of the steps is part of what is checked.
 */
#include "companion/views/guide.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace ostvald::companion {
namespace {

using Steps = std::vector<std::string>;

TEST(Guide, SetupTrailTable) {
  struct Case {
    const char* name;
    GuideProgress progress;
    GuideFacts facts;
    std::string step;
    Steps steps;
    Steps done;
  } cases[] = {
      {"fresh install, signed out, npcap missing", {}, {}, "welcome",
       {"welcome", "login", "disclaimer", "npcap", "enroll"}, {}},
      {"everything in place, not yet complete", {true, true, false}, {true, true, "42"}, "", {},
       {"welcome", "login", "disclaimer", "npcap", "enroll"}},
      {"welcomed and signed in: the disclaimer is next", {true, false, false}, {true, true, ""}, "disclaimer",
       {"welcome", "disclaimer", "enroll"}, {"welcome", "login", "npcap"}},
      {"only enrolment open", {true, true, false}, {true, true, ""}, "enroll", {"welcome", "disclaimer", "enroll"},
       {"welcome", "login", "disclaimer", "npcap"}},
      {"complete: nothing pending even when signed out", {true, true, true}, {false, false, ""}, "", {},
       {"welcome", "disclaimer"}},
  };
  for (const Case& c : cases) {
    const SetupStatus s = MakeSetupStatus(c.progress, c.facts);
    EXPECT_EQ(s.complete, c.progress.complete) << c.name;
    EXPECT_EQ(s.step, c.step) << c.name;
    EXPECT_EQ(s.steps, c.steps) << c.name;
    EXPECT_EQ(s.done, c.done) << c.name;
  }
  // Default facts mean signed out, no capture library and no uid, so only the two consents may
  // appear as done.
  base::JsonWriter w;
  WriteSetupStatus(w, MakeSetupStatus({true, true, true}, {}));
  EXPECT_EQ(w.str(), R"({"complete":true,"step":"","steps":[],"done":["welcome","disclaimer"]})");
}

// Broken JSON, a wrong type or too long a body is "invalid"; a readable body whose name is not
// listed is "unknown", and case counts. The padded body is well-formed JSON, so only the size
// limit can refuse it.
TEST(Guide, StepBodies) {
  struct Case {
    std::string body;
    std::string want;  // the step, or the refusal text
  } cases[] = {
      {R"({"step":"welcome"})", "welcome"},
      {R"({"step":"complete","extra":1})", "complete"},
      {R"({"step":"npcap"})", "unknown guide step"},
      {R"({"step":"Welcome"})", "unknown guide step"},
      {"null", "unknown guide step"},
      {"", "invalid guide step"},
      {R"({"step":5})", "invalid guide step"},
      {R"({"step":"welcome")", "invalid guide step"},
      {R"({"step":"welcome","pad":")" + std::string(1100, 'x') + "\"}", "invalid guide step"},
  };
  for (const Case& c : cases) {
    auto step = ParseGuideStep(c.body);
    EXPECT_EQ(step ? *step : step.error().text(), c.want) << c.body.substr(0, 40);
  }
}

TEST(Guide, FileRoundTripIsPrivateAndBadFilesRestart) {
  // The process id keeps parallel runs apart. The directory lies two levels below the temporary
  // one, so WriteGuide has to create both.
  const auto dir = std::filesystem::temp_directory_path() / ("ostvald-guide-" + std::to_string(::getpid())) / "root";
  std::filesystem::remove_all(dir.parent_path());
  EXPECT_FALSE(LoadGuide(dir).welcome);

  ASSERT_TRUE(WriteGuide(dir, {true, false, true}));
  const GuideProgress back = LoadGuide(dir);
  EXPECT_TRUE(back.welcome);
  EXPECT_FALSE(back.disclaimer);
  EXPECT_TRUE(back.complete);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(GuidePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One cut-off object, one valid document that is not an object, and one empty file. The unnamed
  // stream closes at the end of its statement, so the text is on disk before LoadGuide reads it.
  for (const char* bad : {"{\"welcome\":true", "[true]", ""}) {
    std::ofstream(GuidePath(dir)) << bad;
    const GuideProgress restarted = LoadGuide(dir);
    EXPECT_FALSE(restarted.welcome || restarted.disclaimer || restarted.complete) << bad;
  }
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace ostvald::companion

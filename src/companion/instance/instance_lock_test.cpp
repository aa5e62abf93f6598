#include "companion/instance/instance_lock.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "companion/service/service_origin.h"
#include "companion/instance/single_instance.h"

namespace ostvald::companion {
namespace {

TEST(InstanceLock, OnlyLocalSessionUrlsAreUsed) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:52100/", true},  {"http://localhost:1/", true},
      {"http://127.0.0.1:65535/", true},  {"http://127.0.0.1:65536/", false},
      {"http://127.0.0.1:52100", false},  {"http://127.0.0.1/", false},
      {"http://127.0.0.1:0/", false},     {"http://127.0.0.1:052100/", false},
      {"https://127.0.0.1:52100/", false}, {"http://127.0.0.2:52100/", false},
      {"http://LOCALHOST:52100/", false}, {"http://127.0.0.1:52100/api/", false},
      {"http://evil.example:80/", false}, {"http://127.0.0.1:52100@evil.example/", false},
      {"http://127.0.0.1:5x/", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalSessionUrl(c.url), c.local) << c.url;
  EXPECT_EQ(InstanceBaseUrl(" http://127.0.0.1:5 "), "http://127.0.0.1:5/");
  EXPECT_EQ(InstanceBaseUrl("  "), "");
  EXPECT_TRUE(IsSessionToken(std::string(48, 'f')));
  EXPECT_FALSE(IsSessionToken(std::string(48, 'F')));
  EXPECT_FALSE(IsSessionToken(std::string(47, 'a')));
}

TEST(InstanceLock, FileRoundTripAndDialogText) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostvald-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const InstanceLock lock{4242, "http://127.0.0.1:5000/", std::string(48, 'a'), "2026-03-01T14:05:09+01:00"};
  std::ofstream(InstanceLockPath(dir)) << EncodeInstanceLock(lock);
  auto back = ReadInstanceLock(dir);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->url, lock.url);
  EXPECT_EQ(back->started_at, lock.started_at);
  EXPECT_EQ(EncodeInstanceLock(lock),
            "{\n  \"pid\": 4242,\n  \"url\": \"http://127.0.0.1:5000/\",\n  \"token\": \"" + lock.token +
                "\",\n  \"startedAt\": \"2026-03-01T14:05:09+01:00\"\n}\n");

  std::ofstream(InstanceLockPath(dir)) << R"({"pid":-3,"url":"  http://127.0.0.1:9/ ","token":" t "})";
  back = ReadInstanceLock(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 0);
  EXPECT_EQ(back->url, "http://127.0.0.1:9/");
  EXPECT_EQ(back->token, "t");
  std::ofstream(InstanceLockPath(dir)) << "{";
  EXPECT_FALSE(ReadInstanceLock(dir));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(InstanceChoiceText(lock),
            "QUORVAN PC App is already running.\n\nCurrent session:\nhttp://127.0.0.1:5000/\n\nYes = Open it\n"
            "No = Start a new season\nCancel = Quit");
}

TEST(ServiceOrigin, HttpsOrAServiceOnThisMachine) {
  struct Case {
    const char* url;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://dl.example/x", "https://api.example", true},
      {"HTTPS://dl.example/x", "https://api.example", true},
      {"http://dl.example/x", "https://api.example", false},
      // Plain http only to this machine, and only from a service on it.
      {"http://dl.example/x", "http://127.0.0.1:8080", false},
      {"http://dl.example/x", "http://localhost:8080", false},
      {"http://dl.example/x", "http://[::1]:8080", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", true},
      {"http://localhost:9/x", "http://127.0.0.2:8080", true},
      {"http://[::1]:9/x", "http://[::1]:8080", true},
      {"http://127.0.0.1:8080/x", "https://api.example", false},
      {"https://127.0.0.1@dl.example/x", "https://api.example", false},
      {"http://dl.example/x", "http://127.0.0.1.evil.example", false},
      {"http://dl.example/x", "http://localhost@evil.example", false},
      {"https://", "https://api.example", false},
      {"https://dl.example/a b", "https://api.example", false},
      {"javascript:alert(1)", "http://127.0.0.1:1", false},
      {"file:///etc/passwd", "http://127.0.0.1:1", false},
      {"-https://dl.example", "https://api.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceUrlAllowed(c.url, c.origin), c.allowed) << c.url << " from " << c.origin;
  EXPECT_TRUE(IsLoopbackHttpOrigin("http://127.0.0.1:5/"));
  EXPECT_FALSE(IsLoopbackHttpOrigin("https://127.0.0.1:5"));
}

}  // namespace
}  // namespace ostvald::companion

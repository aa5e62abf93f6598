/*
 * Runs a table of addresses through IsOpenableUrl, then checks that OpenUrl applies the same rule;
 * OpenUrl is given only a refused address, so a passing run opens no browser.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>

namespace ostvald::platform {
namespace {

TEST(Desktop, OnlyAbsoluteWebAddressesReachTheOpener) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"http://127.0.0.1:5000/", true},
      {"https://dl.example/setup.exe?x=1#y", true},
      {"HTTPS://dl.example/", true},
      {"-https://dl.example/", false},
      {"--help", false},
      {"https://", false},
      {"https:///path", false},
      {"http://a b/", false},
      {"http://a\tb/", false},
      {"http://a/\n--version", false},
      {"http://d\xc3\xa9j\xc3\xa0.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:x@example.com", false},
      {"/etc/passwd", false},
      {"", false},
  };
  // The address is streamed into the failure message because all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.openable) << c.url;
  EXPECT_FALSE(OpenUrl("--help"));  // refused before anything is started
}

}  // namespace
}  // namespace ostvald::platform

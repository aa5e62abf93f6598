#include "platform/npcap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostvald::platform::npcap {
namespace {

// Runs first in its process: nothing has loaded the library yet, and a failed load is not
// kept, so the real library loads once the override is gone.
TEST(Npcap, MissingLibraryFailsEveryEntryPointThenLoadsLater) {
  setenv(kLibraryOverrideEnv, "libpcap-missing-for-tests.so.0", 1);
  constexpr std::string_view kPrefix = "Npcap library unavailable: libpcap-missing-for-tests.so.0";

  auto available = Available();
  ASSERT_FALSE(available.has_value());
  EXPECT_TRUE(available.error().text().starts_with(kPrefix)) << available.error().text();

  auto devices = Devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_TRUE(devices.error().text().starts_with(kPrefix)) << devices.error().text();

  auto capture = Capture(base::Context::Background(), "lo", "tcp port 10012", "/nonexistent/never.pcap");
  ASSERT_FALSE(capture.has_value());
  EXPECT_TRUE(capture.error().text().starts_with(kPrefix)) << capture.error().text();

  unsetenv(kLibraryOverrideEnv);
  EXPECT_TRUE(Available().has_value());
}

TEST(FilterUpdates, TheNewestUntakenFilterWins) {
  FilterUpdates updates;
  EXPECT_EQ(updates.Take(), std::nullopt);
  updates.Put("tcp port 1");
  updates.Put("tcp port 2");
  EXPECT_EQ(updates.Take(), "tcp port 2");
  EXPECT_EQ(updates.Take(), std::nullopt);
}

}  // namespace
}  // namespace ostvald::platform::npcap

#include "companion/capture/capture_device_choice.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/network.h"
#include "platform/npcap.h"
#include "support/temp_dir.h"

namespace ostvald::companion {
namespace {

// The adapter list on this machine's real capture library: only adapters that can carry the
// game's traffic (an address of their own, not the loopback), the one in use first; a saved
// choice stays listed whatever it is.
TEST(CaptureDevices, OnlyAdaptersThatCanCarryGameTrafficInUseFirst) {
  auto all = platform::npcap::Devices();
  if (!all) GTEST_SKIP() << "no capture library: " << all.error().text();
  std::optional<std::string> env;
  if (const char* v = std::getenv(platform::kCaptureDeviceEnv)) env = v;
  ::unsetenv(platform::kCaptureDeviceEnv);
  testsupport::TempDir dir;

  CaptureDevices listed = ListCaptureDevices(dir.path());
  std::string loopback;
  for (const auto& d : *all) {
    if (d.loopback && loopback.empty()) loopback = d.name;
  }
  for (const auto& d : listed.devices) {
    EXPECT_TRUE(d.name == listed.in_use || !d.addresses.empty()) << d.name << " has no address";
    EXPECT_NE(d.name, "any");
    EXPECT_NE(d.name, loopback) << "the loopback is offered";
  }
  if (!listed.in_use.empty() && !listed.devices.empty()) {
    EXPECT_EQ(listed.devices.front().name, listed.in_use);
  }

  // The loopback chosen and saved: listed, first, and in use by the saved choice.
  if (!loopback.empty()) {
    ASSERT_TRUE(SaveCaptureDeviceChoice(dir.path(), loopback));
    listed = ListCaptureDevices(dir.path());
    ASSERT_FALSE(listed.devices.empty());
    EXPECT_EQ(listed.devices.front().name, loopback);
    EXPECT_EQ(listed.in_use, loopback);
    EXPECT_EQ(listed.reason, "saved choice");
  }
  if (env) ::setenv(platform::kCaptureDeviceEnv, env->c_str(), 1);
}

}  // namespace
}  // namespace ostvald::companion

// The capture adapter: the one START captures on, and why. Users behind a VPN or with a
// second network card see "nothing detected" when the default route is not where the game
// traffic flows, so they may choose the adapter; the choice is kept in the data root.
// Precedence: QUORVAN_CAPTURE_DEVICE, then the saved choice, then the default route.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace ostvald::companion {

inline constexpr std::string_view kCaptureDeviceFile = "capture-device.json";
inline constexpr std::string_view kAutomaticDevice = "automatic";

struct CaptureDeviceInfo {
  std::string name;
  std::string description;
  std::vector<std::string> addresses;  // the interface's IPv4 and IPv6 addresses
};

struct CaptureDevices {
  std::vector<CaptureDeviceInfo> devices;
  std::string in_use;  // empty when none could be chosen
  std::string reason;  // "route", "saved choice" or "QUORVAN_CAPTURE_DEVICE"
  std::string saved;   // the saved choice, empty for automatic
  std::string error;   // why none could be chosen, or why the list is missing
};

// The saved choice; empty when none (automatic) or unreadable.
std::string LoadCaptureDeviceChoice(const std::filesystem::path& data_dir);
// Saves a device name, or removes the choice for "automatic". The name must be one of the
// capture library's devices.
base::Status SaveCaptureDeviceChoice(const std::filesystem::path& data_dir, const std::string& device);

// The device START uses, by the precedence above.
struct ChosenDevice {
  std::string name;
  std::string reason;
};
base::Result<ChosenDevice> ChooseCaptureDevice(const std::filesystem::path& data_dir);

// The device list with the one in use, for the status document.
CaptureDevices ListCaptureDevices(const std::filesystem::path& data_dir);
void WriteCaptureDevices(base::JsonWriter& w, const CaptureDevices& d);

}  // namespace ostvald::companion

// The capture's view of the network: the BPF filter on the game's ports and the adapter that
// carries the default route.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace ostvald::platform {

// The environment variable that names the capture device instead of the default-route one
// (VPN users, tests on the loopback interface).
inline constexpr const char* kCaptureDeviceEnv = "QUORVAN_CAPTURE_DEVICE";

// "tcp port 10012 or tcp port 11813 or tcp port 12051" plus the extra ports in 1-65535 other
// than 53, 80 and 443, ascending, without repeats.
std::string CaptureFilterFor(std::span<const int> extra = {});

// The capture device of the interface that carries the route to 1.1.1.1 (or the IPv6
// default route), or the device named by QUORVAN_CAPTURE_DEVICE.
base::Result<std::string> DefaultNpcapDevice();
// The device named by QUORVAN_CAPTURE_DEVICE, or an error when no device has that name;
// nothing when the variable is unset or empty.
std::optional<base::Result<std::string>> DeviceNamedByEnv();

}  // namespace ostvald::platform

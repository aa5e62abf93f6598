/*
 * Picks the capture device that the environment names, by exact match against the library's device
 * list, and builds the BPF filter text from the fixed game ports and the caller's extras.
 */
#include "platform/network.h"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/npcap.h"

namespace ostvald::platform {

std::optional<base::Result<std::string>> DeviceNamedByEnv() {
  const char* name = std::getenv(kCaptureDeviceEnv);
  if (name == nullptr || *name == '\0') return std::nullopt;
  auto devices = npcap::Devices();
  if (!devices) return std::unexpected(devices.error());
  for (const npcap::Device& d : *devices) {
    if (d.name == name) return d.name;
  }
  return base::Failf("Npcap could not find the capture device {} named by {}", name, kCaptureDeviceEnv);
}

std::string CaptureFilterFor(std::span<const int> extra) {
  // The set sorts the ports and drops repeats, so an extra 12051 changes nothing and equal port
  // sets give identical filter texts.
  std::set<int> ports = {10012, 11813, 12051};
  for (int p : extra) {
    // DNS and web traffic would flood the capture with what is not the game's.
    if (p < 1 || p > 65535 || p == 53 || p == 80 || p == 443) continue;
    ports.insert(p);
  }
  std::string out;
  for (int p : ports) {
    if (!out.empty()) out += " or ";
    out += fmt::format("tcp port {}", p);
  }
  return out;
}

}  // namespace ostvald::platform

// The default-route adapter from the kernel's routing tables, matched against the capture
// library's device list.
#include <cstdlib>

#include "base/files.h"
#include "platform/linux/proc.h"
#include "platform/network.h"
#include "platform/npcap.h"

namespace ostvald::platform {
namespace {

// All four bytes are equal, so the value is the same in host and network byte order.
constexpr uint32_t kProbeAddress = 0x01010101;  // 1.1.1.1

// IPv4 is tried first; IPv6 decides only when the IPv4 table is unreadable or gives no interface.
base::Result<std::string> DefaultRouteInterface() {
  auto v4 = base::ReadFile("/proc/net/route");
  if (v4) {
    if (auto iface = procfs::RouteInterfaceV4(*v4, kProbeAddress)) return *iface;
  }
  auto v6 = base::ReadFile("/proc/net/ipv6_route");
  if (v6) {
    if (auto iface = procfs::DefaultRouteInterfaceV6(*v6)) return *iface;
  }
  // One readable table is enough to report a missing route; the read error is returned only when
  // both fail.
  if (!v4 && !v6) return base::WrapFail("identify default network adapter", v4.error());
  return base::Fail("no default-route network adapter found");
}

}  // namespace

// A device named by the environment wins, and neither the routes nor the device list are then
// read.
base::Result<std::string> DefaultNpcapDevice() {
  if (auto named = DeviceNamedByEnv()) return std::move(*named);
  auto iface = DefaultRouteInterface();
  if (!iface) return std::unexpected(iface.error());
  auto devices = npcap::Devices();
  if (!devices) return std::unexpected(devices.error());
  for (const npcap::Device& d : *devices) {
    // The names must match exactly.
    if (!d.loopback && d.name == *iface) return d.name;
  }
  return base::Failf("Npcap could not match the default-route interface {}", *iface);
}

}  // namespace ostvald::platform

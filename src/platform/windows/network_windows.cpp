// The default-route adapter from the system's routing (the best interface for 1.1.1.1 and
// its adapter GUID), matched against the capture library's device names, which carry the
// GUID ("\Device\NPF_{GUID}").
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {
namespace {

// The adapter name (its GUID in braces) of the interface with the best route to 1.1.1.1.
base::Result<std::string> DefaultRouteAdapterGuid() {
  // Only a routing lookup is made and nothing is sent to the address. Its four bytes are equal, so
  // it reads the same in either byte order.
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_addr.s_addr = htonl(0x01010101);
  DWORD if_index = 0;
  DWORD rc = GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&probe), &if_index);
  if (rc != NO_ERROR) {
    // These codes mean that no route exists, which gets the same plain message as a missing
    // adapter; other codes keep their system error.
    if (rc == ERROR_NETWORK_UNREACHABLE || rc == ERROR_HOST_UNREACHABLE || rc == ERROR_NOT_FOUND) {
      return base::Fail("no default-route network adapter found");
    }
    return base::WrapFail("identify default network adapter", win::SystemError("find the route to 1.1.1.1", rc));
  }
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Set in advance so that the loop is entered. On overflow the call writes the needed size into
  // size and the next round allocates it; the list can grow in between, hence several attempts.
  rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 5 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) {
    return base::WrapFail("identify default network adapter", win::SystemError("list network adapters", rc));
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    // IfIndex is the IPv4 index, which fits the IPv4 probe. The name is copied because it lies in
    // the buffer, which goes away on return.
    if (a->IfIndex == if_index && a->AdapterName != nullptr) return std::string(a->AdapterName);
  }
  return base::Fail("no default-route network adapter found");
}

// The GUID without braces and surrounding white space, lower-cased.
std::string NormalizeGuid(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || std::isspace(static_cast<unsigned char>(text.front())))) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '}' || std::isspace(static_cast<unsigned char>(text.back())))) text.remove_suffix(1);
  // For example, "{4D3A-01} " loses the blank, then both braces, and becomes "4d3a-01".
  return base::LowerAscii(text);
}

}  // namespace

// An answer from DeviceNamedByEnv is returned as it is, before routing is asked at all.
base::Result<std::string> DefaultNpcapDevice() {
  if (auto named = DeviceNamedByEnv()) return std::move(*named);
  auto adapter = DefaultRouteAdapterGuid();
  if (!adapter) return std::unexpected(adapter.error());
  const std::string guid = NormalizeGuid(*adapter);
  // An empty text is found in every string, so without this check the first device that is not
  // loopback would be taken.
  if (guid.empty()) return base::Fail("no default-route network adapter found");
  auto devices = npcap::Devices();
  if (!devices) return std::unexpected(devices.error());
  for (const npcap::Device& d : *devices) {
    // Both sides are lower-cased because find compares case exactly.
    if (!d.loopback && base::LowerAscii(d.name).find(guid) != std::string::npos) return d.name;
  }
  // Here a route exists but the capture library lists no device for it, so the message names the
  // GUID.
  return base::Failf("Npcap could not match the default-route adapter GUID {}", guid);
}

}  // namespace ostvald::platform

// The only place that touches the network: one adapter opened receive-only through the
// packet-capture library, a BPF filter on it, and every captured frame appended to a classic
// PCAP file. The library is loaded on first use, so the program runs (and says the capture
// library is unavailable) where it is missing. Nothing that sends or injects packets is
// ever looked up.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/latest_value.h"

namespace ostvald::platform::npcap {

// One capture adapter.
struct Device {
  std::string name;         // passed back to open the adapter
  std::string description;  // empty when the library gives none
  bool loopback = false;    // the library's loopback flag
  std::vector<std::string> addresses;  // its IPv4 and IPv6 addresses, as text
};

// The capture library this system loads, as the user knows it.
#ifdef _WIN32
inline constexpr const char* kLibraryTitle = "Npcap";
#else
inline constexpr const char* kLibraryTitle = "libpcap";
#endif

// New filter texts for a running capture: the newest replaces one not taken yet.
using FilterUpdates = base::LatestValue<std::string>;

// Loads the capture library; "Npcap library unavailable: <cause>" when it cannot be loaded.
// A library that loaded stays loaded; a failed load is tried again on the next call.
base::Status Available();

// The adapters in the library's order.
base::Result<std::vector<Device>> Devices();

// Captures on `device` through `filter` into `output` until `ctx` ends (the normal end,
// which returns no error). The file holds its 24-byte header as soon as the adapter is open.
base::Status Capture(const base::Context& ctx, const std::string& device, const std::string& filter,
                     const std::filesystem::path& output);

// As Capture, taking new filters from `updates` (may be null) while the adapter is quiet, and
// calling `on_ready` (may be empty) once the adapter is open, the filter installed and the
// file header written.
base::Status CaptureWithReady(const base::Context& ctx, const std::string& device, const std::string& filter,
                              const std::filesystem::path& output, FilterUpdates* updates,
                              const std::function<void()>& on_ready);

base::Status CaptureDevice(const base::Context& ctx, const std::string& device, const std::string& filter,
                           FilterUpdates* updates, const std::filesystem::path& output,
                           const std::function<void()>& on_ready);

// The environment variable that names another capture library to load, for tests that need
// the library to be missing. Ignored when the program runs with raised privileges.
inline constexpr const char* kLibraryOverrideEnv = "OSTVALD_PCAP_LIBRARY";

}  // namespace ostvald::platform::npcap

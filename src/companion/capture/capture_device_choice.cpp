#include "companion/capture/capture_device_choice.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/json_read.h"
#include "platform/network.h"
#include "platform/npcap.h"

namespace ostvald::companion {
namespace {

std::filesystem::path ChoicePath(const std::filesystem::path& data_dir) { return data_dir / kCaptureDeviceFile; }

// The game talks to its servers over an adapter with an address of its own that is not the
// loopback: the library's pseudo devices (any, the D-Bus, Bluetooth, netfilter and USB
// monitors) and adapters without an address cannot carry it, so they are not offered. The
// adapter in use and the saved choice are always listed, so the choice stays visible.
bool CanCarryGameTraffic(const platform::npcap::Device& d, const CaptureDeviceInfo& info, const CaptureDevices& out) {
  if (d.name == out.in_use || d.name == out.saved) return true;
  return !d.loopback && !info.addresses.empty();
}

bool EnvironmentNamesDevice() {
  const char* v = std::getenv(platform::kCaptureDeviceEnv);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string LoadCaptureDeviceChoice(const std::filesystem::path& data_dir) {
  auto text = base::ReadFile(ChoicePath(data_dir));
  if (!text) return "";
  auto json = base::ParseJson(*text);
  if (!json) return "";
  return base::JsonString(*json, "device");
}

base::Status SaveCaptureDeviceChoice(const std::filesystem::path& data_dir, const std::string& device) {
  if (device == kAutomaticDevice) {
    if (auto removed = base::RemoveFile(ChoicePath(data_dir)); !removed)
      return base::WrapFail("restore automatic capture device", removed.error());
    return base::Ok();
  }
  auto devices = platform::npcap::Devices();
  if (!devices) return base::WrapFail("list capture devices", devices.error());
  bool known = false;
  for (const auto& d : *devices) known = known || d.name == device;
  if (!known) return base::Failf("no capture device named {}", device);
  if (auto made = base::MakeDirs(data_dir, 0700); !made) return base::WrapFail("save capture device", made.error());
  base::JsonWriter w;
  w.BeginObject().Field("device", device).EndObject();
  if (auto written = base::WriteFileAtomic(ChoicePath(data_dir), w.Take() + "\n", 0600); !written)
    return base::WrapFail("save capture device", written.error());
  return base::Ok();
}

base::Result<ChosenDevice> ChooseCaptureDevice(const std::filesystem::path& data_dir) {
  if (EnvironmentNamesDevice()) {
    auto name = platform::DefaultNpcapDevice();
    if (!name) return std::unexpected(name.error());
    return ChosenDevice{*name, platform::kCaptureDeviceEnv};
  }
  if (const std::string saved = LoadCaptureDeviceChoice(data_dir); !saved.empty()) {
    auto devices = platform::npcap::Devices();
    if (!devices) return std::unexpected(devices.error());
    for (const auto& d : *devices) {
      if (d.name == saved) return ChosenDevice{saved, "saved choice"};
    }
    return base::Failf("the chosen capture device {} is not present; choose another adapter or automatic", saved);
  }
  auto name = platform::DefaultNpcapDevice();
  if (!name) return std::unexpected(name.error());
  return ChosenDevice{*name, "route"};
}

CaptureDevices ListCaptureDevices(const std::filesystem::path& data_dir) {
  CaptureDevices out;
  out.saved = LoadCaptureDeviceChoice(data_dir);
  auto devices = platform::npcap::Devices();
  if (!devices) {
    out.error = devices.error().text();
    return out;
  }
  if (auto chosen = ChooseCaptureDevice(data_dir)) {
    out.in_use = chosen->name;
    out.reason = chosen->reason;
  } else {
    out.error = chosen.error().text();
  }
  for (const auto& d : *devices) {
    CaptureDeviceInfo info{d.name, d.description, d.addresses};
    if (!CanCarryGameTraffic(d, info, out)) continue;
    out.devices.push_back(std::move(info));
  }
  // The adapter START would use comes first.
  std::stable_partition(out.devices.begin(), out.devices.end(),
                        [&](const CaptureDeviceInfo& d) { return d.name == out.in_use; });
  return out;
}

void WriteCaptureDevices(base::JsonWriter& w, const CaptureDevices& d) {
  w.BeginObject();
  w.Key("devices").BeginArray();
  for (const auto& dev : d.devices) {
    w.BeginObject().Field("name", dev.name).Field("description", dev.description);
    w.Key("addresses").BeginArray();
    for (const auto& a : dev.addresses) w.String(a);
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Field("inUse", d.in_use).Field("reason", d.reason).Field("saved", d.saved);
  if (!d.error.empty()) w.Field("error", d.error);
  w.EndObject();
}

}  // namespace ostvald::companion

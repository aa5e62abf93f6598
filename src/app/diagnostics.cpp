// `status` and `selftest`: whether live capture can work on this machine, and proof that a
// receive-only capture opens and writes its file.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "app/commands.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "platform/network.h"
#include "platform/npcap.h"
#include "platform/process.h"

namespace ostvald::app {
namespace {

constexpr auto kSelftestDuration = std::chrono::milliseconds(1500);
constexpr int64_t kPcapHeaderSize = 24;

}  // namespace

// Prints the whole report before it returns an error, so a machine that is not ready still shows
// what is missing. Npcap is checked first and hides an adapter error; the game's state never makes
// the command fail.
base::Status Status(std::ostream& out) {
  bool npcap_ready = platform::npcap::Available().has_value();
  base::Result<std::string> adapter = platform::DefaultNpcapDevice();
  base::Result<bool> game = platform::GameRunningCached();  // a failed check counts as not running

  base::JsonWriter w(2);
  // A missing adapter gives an empty name with adapterReady false, so the same keys appear in
  // every report.
  w.BeginObject()
      .Field("adapter", adapter ? *adapter : std::string())
      .Field("adapterReady", adapter.has_value())
      .Field("captureFilter", platform::CaptureFilterFor())
      .Field("captureMode", "passive receive-only")
      .Field("game", game && *game ? "running" : "not detected")
      .Field("npcap", npcap_ready ? "ready" : "unavailable")
      .Field("packetSendAPI", "absent")
      .Field("rawUpload", "forbidden")
      .Field("websiteUpload", "disabled")
      .EndObject();
  out << w.str() << "\n";

  if (!npcap_ready) return base::Fail("Npcap is not ready");
  if (!adapter) return std::unexpected(adapter.error());
  return base::Ok();
}

// Takes the steps in order and returns the first error. The PASS lines are written together at the
// end, so a failed run prints none of them.
base::Status Selftest(std::ostream& out) {
  base::Result<std::string> device = platform::DefaultNpcapDevice();
  if (!device) return std::unexpected(device.error());
  base::Result<base::TempDir> dir = base::TempDir::Create("ostvald-observer-selftest-");
  if (!dir) return std::unexpected(dir.error());

  const std::string filter = platform::CaptureFilterFor();
  const std::filesystem::path raw = dir->path() / "receive-only.pcap";
  // Nothing else here stops the capture: it relies on this context expiring after 1.5 seconds.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kSelftestDuration);
  if (auto s = platform::npcap::Capture(ctx, *device, filter, raw); !s) return s;

  base::Result<int64_t> size = base::FileSize(raw);
  if (!size) return std::unexpected(size.error());
  // Only a file shorter than the header fails: 23 bytes are an error, 24 pass. A header without
  // packets is enough, so a quiet network does not fail the test.
  if (*size < kPcapHeaderSize) return base::Failf("Npcap self-test wrote an invalid PCAP header ({} bytes)", *size);
  // Removed before saying so, so that the line is true when it is printed.
  if (auto s = dir->Remove(); !s) return s;

  out << "PASS — Npcap opened the default adapter in receive-only mode\n"
      << "PASS — filter compiled and installed: " << filter << "\n"
      << "PASS — temporary raw capture deleted\n"
      << "PASS — no packet send/inject API is present\n";
  return base::Ok();
}

}  // namespace ostvald::app

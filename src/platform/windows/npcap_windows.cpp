// The capture layer's Windows side: the capture driver's wpcap.dll (the libpcap interface), loaded on
// first use from the driver's own folder under the system folder, never through the
// search path, so that a DLL planted beside the program or in the current folder is never
// loaded. Only the calls below are looked up; the types come from <pcap/pcap.h>.
//
// The adapter is opened as pcap_open_live does it (snapshot length 65535, promiscuous off,
// 500 ms read time-out); on Windows pcap_next_ex returns 0 when the time-out passes, which is
// when cancellation and filter swaps are noticed.
#include <winsock2.h>

#include <windows.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "platform/npcap.h"
#include "platform/npcap_library.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform::npcap {
namespace {

std::mutex load_mu;
Library* loaded = nullptr;  // set once, never unloaded

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn != nullptr;
}

// The driver installs its library here; nothing else is ever tried.
std::filesystem::path LibraryPath() { return win::SystemDirectory() / L"Npcap" / L"wpcap.dll"; }

}  // namespace

base::Result<const Library*> LoadPcapLibrary() {
  std::lock_guard lock(load_mu);
  if (loaded != nullptr) return loaded;
  const std::filesystem::path path = LibraryPath();
  if (!base::StatPath(path)) {
    return base::WrapFail("Npcap library unavailable", base::ErrnoError("stat", path, errno));
  }
  // The altered search path makes the driver's folder the one its own Packet.dll comes from.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return base::WrapFail("Npcap library unavailable", win::SystemError("load " + path.string(), GetLastError()));
  }
  auto lib = std::make_unique<Library>();
  const char* missing = nullptr;
  if (!Bind(module, "pcap_findalldevs", lib->findalldevs)) missing = "pcap_findalldevs";
  else if (!Bind(module, "pcap_freealldevs", lib->freealldevs)) missing = "pcap_freealldevs";
  else if (!Bind(module, "pcap_open_live", lib->open_live)) missing = "pcap_open_live";
  else if (!Bind(module, "pcap_compile", lib->compile)) missing = "pcap_compile";
  else if (!Bind(module, "pcap_setfilter", lib->setfilter)) missing = "pcap_setfilter";
  else if (!Bind(module, "pcap_freecode", lib->freecode)) missing = "pcap_freecode";
  else if (!Bind(module, "pcap_datalink", lib->datalink)) missing = "pcap_datalink";
  else if (!Bind(module, "pcap_next_ex", lib->next_ex)) missing = "pcap_next_ex";
  else if (!Bind(module, "pcap_geterr", lib->geterr)) missing = "pcap_geterr";
  else if (!Bind(module, "pcap_close", lib->close)) missing = "pcap_close";
  if (missing != nullptr) {
    FreeLibrary(module);
    return base::WrapFail("Npcap library unavailable", base::Error(fmt::format("{} has no {}", path.string(), missing)));
  }
  loaded = lib.release();
  return loaded;
}

base::Result<pcap_t*> OpenAdapter(const Library& lib, const std::string& device) {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* handle = lib.open_live(device.c_str(), kSnapshotLength, 0, kReadTimeoutMs, errbuf.data());
  if (handle == nullptr) return base::Failf("pcap_open_live({}): {}", device, errbuf.data());
  return handle;
}

// pcap_next_ex itself waited the read time-out before it found nothing.
base::Result<bool> WaitForPackets(const Library&, pcap_t*, const std::string&) { return false; }

}  // namespace ostvald::platform::npcap

// The capture layer on the capture driver's wpcap.dll (the libpcap interface), loaded on
// first use from the driver's own folder under the system folder, never through the
// search path, so that a DLL planted beside the program or in the current folder is never
// loaded. Only the calls below are looked up; the types come from <pcap/pcap.h>.
//
// The adapter is opened as pcap_open_live does it (snapshot length 65535, promiscuous off,
// 500 ms read time-out); on Windows pcap_next_ex returns 0 when the time-out passes, which is
// when cancellation and filter swaps are noticed.
#include <winsock2.h>

#include <windows.h>

#include <pcap/pcap.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/files.h"
#include "base/sys_file.h"
#include "platform/npcap.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform::npcap {
namespace {

constexpr int kSnapshotLength = 65535;
constexpr int kReadTimeoutMs = 500;
constexpr int kLinkTypeRaw12 = 12;
constexpr uint32_t kLinkTypeRawIP = 101;

struct Library {
  decltype(&pcap_findalldevs) findalldevs = nullptr;
  decltype(&pcap_freealldevs) freealldevs = nullptr;
  decltype(&pcap_open_live) open_live = nullptr;
  decltype(&pcap_compile) compile = nullptr;
  decltype(&pcap_setfilter) setfilter = nullptr;
  decltype(&pcap_freecode) freecode = nullptr;
  decltype(&pcap_datalink) datalink = nullptr;
  decltype(&pcap_next_ex) next_ex = nullptr;
  decltype(&pcap_geterr) geterr = nullptr;
  decltype(&pcap_close) close = nullptr;
};

std::mutex load_mu;
Library* loaded = nullptr;  // set once, never unloaded

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn != nullptr;
}

// The driver installs its library here; nothing else is ever tried.
std::filesystem::path LibraryPath() { return win::SystemDirectory() / L"Npcap" / L"wpcap.dll"; }

base::Result<const Library*> Load() {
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

base::Status CheckNoZero(std::string_view what, const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::Failf("invalid argument: {} contains a zero byte", what);
  return base::Ok();
}

std::string ErrText(const Library& lib, pcap_t* handle) {
  const char* e = lib.geterr(handle);
  return e ? e : "";
}

base::Status InstallFilter(const Library& lib, pcap_t* handle, const std::string& filter) {
  if (auto s = CheckNoZero("filter", filter); !s) return s;
  bpf_program program{};
  if (lib.compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return base::Failf("pcap_compile: {}", ErrText(lib, handle));
  }
  const int rc = lib.setfilter(handle, &program);
  lib.freecode(&program);
  if (rc != 0) return base::Failf("pcap_setfilter: {}", ErrText(lib, handle));
  return base::Ok();
}

base::Status Flush(int fd, const std::filesystem::path& path) {
  if (base::SyncFd(fd) != 0) return std::unexpected(base::ErrnoError("sync", path, errno));
  return base::Ok();
}

struct AdapterGuard {
  const Library& lib;
  pcap_t* handle;
  ~AdapterGuard() { lib.close(handle); }
};
struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) base::CloseFd(fd);
  }
};

}  // namespace

base::Status Available() {
  if (auto lib = Load(); !lib) return std::unexpected(lib.error());
  return base::Ok();
}

base::Result<std::vector<Device>> Devices() {
  auto lib = Load();
  if (!lib) return std::unexpected(lib.error());
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_if_t* head = nullptr;
  if ((*lib)->findalldevs(&head, errbuf.data()) != 0) {
    if (head) (*lib)->freealldevs(head);
    return base::Failf("pcap_findalldevs: {}", errbuf.data());
  }
  std::vector<Device> out;
  for (pcap_if_t* it = head; it != nullptr; it = it->next) {
    out.push_back({it->name ? it->name : "", it->description ? it->description : "",
                   (it->flags & PCAP_IF_LOOPBACK) != 0});
  }
  if (head) (*lib)->freealldevs(head);
  return out;
}

base::Status Capture(const base::Context& ctx, const std::string& device, const std::string& filter,
                     const std::filesystem::path& output) {
  return CaptureDevice(ctx, device, filter, nullptr, output, {});
}

base::Status CaptureWithReady(const base::Context& ctx, const std::string& device, const std::string& filter,
                              const std::filesystem::path& output, FilterUpdates* updates,
                              const std::function<void()>& on_ready) {
  return CaptureDevice(ctx, device, filter, updates, output, on_ready);
}

base::Status CaptureDevice(const base::Context& ctx, const std::string& device, const std::string& filter,
                           FilterUpdates* updates, const std::filesystem::path& output,
                           const std::function<void()>& on_ready) {
  auto loaded_lib = Load();
  if (!loaded_lib) return std::unexpected(loaded_lib.error());
  const Library& lib = **loaded_lib;
  if (auto s = CheckNoZero("device name", device); !s) return s;
  if (auto s = CheckNoZero("filter", filter); !s) return s;

  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* handle = lib.open_live(device.c_str(), kSnapshotLength, 0, kReadTimeoutMs, errbuf.data());
  if (handle == nullptr) return base::Failf("pcap_open_live({}): {}", device, errbuf.data());
  AdapterGuard adapter{lib, handle};

  if (auto s = InstallFilter(lib, handle, filter); !s) return s;
  std::string filter_in_force = filter;

  const int link_type = lib.datalink(handle);
  FileGuard file;
  file.fd = base::OpenFd(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file.fd < 0) return std::unexpected(base::ErrnoError("open", output, errno));

  base::Bytes header;
  base::Append32(header, base::ByteOrder::kLittle, 0xA1B2C3D4);
  base::Append16(header, base::ByteOrder::kLittle, 2);
  base::Append16(header, base::ByteOrder::kLittle, 4);
  base::Append32(header, base::ByteOrder::kLittle, 0);  // time-zone offset
  base::Append32(header, base::ByteOrder::kLittle, 0);  // accuracy
  base::Append32(header, base::ByteOrder::kLittle, kSnapshotLength);
  base::Append32(header, base::ByteOrder::kLittle,
                 link_type == kLinkTypeRaw12 ? kLinkTypeRawIP : static_cast<uint32_t>(link_type));
  if (auto s = base::WriteAll(file.fd, base::AsChars(header), output); !s) return s;

  if (on_ready) on_ready();

  base::Bytes record;
  for (;;) {
    if (ctx.Done()) return Flush(file.fd, output);
    pcap_pkthdr* pkt_header = nullptr;
    const u_char* data = nullptr;
    const int rc = lib.next_ex(handle, &pkt_header, &data);
    switch (rc) {
      case 1: {
        if (pkt_header == nullptr || data == nullptr || pkt_header->caplen == 0) break;
        // One write per record, header and bytes together, so a reader never sees half.
        record.clear();
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_sec));
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_usec));
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->caplen);
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->len);
        record.insert(record.end(), data, data + pkt_header->caplen);
        if (auto s = base::WriteAll(file.fd, base::AsChars(record), output); !s) return s;
        break;
      }
      case 0: {
        // The read time-out passed: the only moment a new filter goes in.
        if (updates == nullptr) break;
        std::optional<std::string> next = updates->Take();
        if (!next || next->empty() || *next == filter_in_force) break;
        if (auto s = InstallFilter(lib, handle, *next); !s) return s;
        filter_in_force = std::move(*next);
        break;
      }
      case PCAP_ERROR_BREAK:
        return Flush(file.fd, output);
      case PCAP_ERROR:
        return base::Failf("pcap_next_ex: {}", ErrText(lib, handle));
      default:
        return base::Failf("pcap_next_ex returned {}", rc);
    }
  }
}

}  // namespace ostvald::platform::npcap

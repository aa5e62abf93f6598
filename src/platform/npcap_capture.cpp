// What the capture layer does the same on both systems: the device list, filters, and the
// capture loop that writes a classic capture file as packets arrive.
#include <fcntl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <optional>

#include "base/bytes.h"
#include "base/files.h"
#include "base/sys_file.h"
#include "platform/npcap.h"
#include "platform/npcap_library.h"

namespace ostvald::platform::npcap {
namespace {

constexpr int kLinkTypeRaw12 = 12;  // DLT_RAW as the library may report it
// The link type that capture files use for raw IP packets; the header gets this instead of 12.
constexpr uint32_t kLinkTypeRawIp = 101;

// Device names and filters go to the library as C strings; an embedded zero would cut them.
base::Status CheckNoZero(std::string_view what, const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::Failf("invalid argument: {} contains a zero byte", what);
  return base::Ok();
}

// Compiles the text for this adapter and then installs it. Used both before the capture starts and
// for each new filter while it runs.
base::Status InstallFilter(const Library& lib, pcap_t* handle, const std::string& filter) {
  if (auto s = CheckNoZero("filter", filter); !s) return s;
  bpf_program program{};
  if (lib.compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return base::Failf("pcap_compile: {}", ErrText(lib, handle));
  }
  // The result is kept so that the compiled program is freed whether or not the installation
  // worked.
  const int rc = lib.setfilter(handle, &program);
  lib.freecode(&program);
  if (rc != 0) return base::Failf("pcap_setfilter: {}", ErrText(lib, handle));
  return base::Ok();
}

base::Status Flush(int fd, const std::filesystem::path& path) {
  if (base::SyncFd(fd) != 0) return std::unexpected(base::ErrnoError("sync", path, errno));
  return base::Ok();
}

// Closes on every way out; the file before the adapter (declaration order does that).
struct AdapterGuard {
  // Only a reference: the library must outlive the guard, which holds because it is never
  // unloaded.
  const Library& lib;
  pcap_t* handle;
  ~AdapterGuard() { lib.close(handle); }
};
// A negative descriptor means no file was opened, so an early return closes nothing.
struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) base::CloseFd(fd);
  }
};

// The device's IPv4 and IPv6 addresses as the library lists them (on both systems it asks the
// system's own interface list).
std::vector<std::string> AddressTexts(const pcap_if_t& device) {
  std::vector<std::string> out;
  for (const pcap_addr_t* a = device.addresses; a != nullptr; a = a->next) {
    if (a->addr == nullptr) continue;
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and so for IPv4 as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (a->addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->addr)->sin_addr, text, sizeof text);
    } else if (a->addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->addr)->sin6_addr, text, sizeof text);
    } else {
      // Other families, such as link-layer addresses, have no place in the list.
      continue;
    }
    out.push_back(text);
  }
  return out;
}

}  // namespace

std::string ErrText(const Library& lib, pcap_t* handle) {
  const char* e = lib.geterr(handle);
  return e ? e : "";
}

base::Status Available() {
  if (auto lib = LoadPcapLibrary(); !lib) return std::unexpected(lib.error());
  return base::Ok();
}

base::Result<std::vector<Device>> Devices() {
  auto lib = LoadPcapLibrary();
  if (!lib) return std::unexpected(lib.error());
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_if_t* head = nullptr;
  if ((*lib)->findalldevs(&head, errbuf.data()) != 0) {
    if (head) (*lib)->freealldevs(head);
    return base::Failf("pcap_findalldevs: {}", errbuf.data());
  }
  std::vector<Device> out;
  for (pcap_if_t* it = head; it != nullptr; it = it->next) {
    // The library may leave name or description null, and a std::string must not be built from a
    // null pointer.
    out.push_back({it->name ? it->name : "", it->description ? it->description : "",
                   (it->flags & PCAP_IF_LOOPBACK) != 0, AddressTexts(*it)});
  }
  // Each Device holds its own copies of the texts, so the library's list can go before the result
  // is returned.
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
  auto loaded_lib = LoadPcapLibrary();
  if (!loaded_lib) return std::unexpected(loaded_lib.error());
  const Library& lib = **loaded_lib;
  if (auto s = CheckNoZero("device name", device); !s) return s;
  // InstallFilter checks this again; testing here rejects a bad filter before the adapter is
  // opened.
  if (auto s = CheckNoZero("filter", filter); !s) return s;

  base::Result<pcap_t*> opened = OpenAdapter(lib, device);
  if (!opened) return std::unexpected(opened.error());
  pcap_t* handle = *opened;
  // Takes charge of the handle at once, so that every return below closes the adapter.
  AdapterGuard adapter{lib, handle};

  // Comes before the output is opened: a filter that does not compile leaves an existing file
  // untouched, while O_TRUNC below would empty it.
  if (auto s = InstallFilter(lib, handle, filter); !s) return s;
  std::string filter_in_force = filter;

  const int link_type = lib.datalink(handle);
  FileGuard file;
  file.fd = base::OpenFd(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file.fd < 0) return std::unexpected(base::ErrnoError("open", output, errno));

  base::Bytes header;
  // The fields add up to 24 bytes: the magic number (4), version 2.4 (2 + 2), then four values of
  // 4 bytes each. They are written little-endian on every machine, and readers learn the byte
  // order from the magic number.
  base::Append32(header, base::ByteOrder::kLittle, 0xA1B2C3D4);
  base::Append16(header, base::ByteOrder::kLittle, 2);
  base::Append16(header, base::ByteOrder::kLittle, 4);
  base::Append32(header, base::ByteOrder::kLittle, 0);  // time-zone offset
  base::Append32(header, base::ByteOrder::kLittle, 0);  // accuracy
  base::Append32(header, base::ByteOrder::kLittle, kSnapshotLength);
  base::Append32(header, base::ByteOrder::kLittle,
                 link_type == kLinkTypeRaw12 ? kLinkTypeRawIp : static_cast<uint32_t>(link_type));
  if (auto s = base::WriteAll(file.fd, base::AsChars(header), output); !s) return s;

  // Runs on this thread before the first read, so a slow callback delays the capture.
  if (on_ready) on_ready();

  base::Bytes record;
  for (;;) {
    // Tested once per pass. An idle pass waits only about the read time-out, so the end of the
    // context is noticed without any packet arriving.
    if (ctx.Done()) return Flush(file.fd, output);
    pcap_pkthdr* pkt_header = nullptr;
    const u_char* data = nullptr;
    // The library owns what both pointers refer to, and it may be overwritten by the next call, so
    // the packet is copied into the record first.
    const int rc = lib.next_ex(handle, &pkt_header, &data);
    switch (rc) {
      case 1: {
        if (pkt_header == nullptr || data == nullptr || pkt_header->caplen == 0) break;
        // One write per record, header and bytes together, so a reader never sees half.
        record.clear();
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_sec));
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_usec));
        // First the bytes kept, then the frame's length on the wire. They differ when a frame
        // exceeds the snapshot length: 70000 bytes on the wire would be stored as 65535. Readers
        // use the first number to find the next record.
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->caplen);
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->len);
        record.insert(record.end(), data, data + pkt_header->caplen);
        if (auto s = base::WriteAll(file.fd, base::AsChars(record), output); !s) return s;
        break;
      }
      case 0: {
        auto arrived = WaitForPackets(lib, handle, device);
        if (!arrived) return std::unexpected(arrived.error());
        // Leaves the switch, not the loop: packets are waiting, so the next pass reads them and
        // any new filter waits for a quiet moment.
        if (*arrived) break;
        // A quiet read time-out: the only moment a new filter goes in.
        if (updates == nullptr) break;
        std::optional<std::string> next = updates->Take();
        // An empty text would mean capturing everything, so it is ignored, and a filter already in
        // force is not compiled again.
        if (!next || next->empty() || *next == filter_in_force) break;
        // A new filter that cannot be installed ends the capture with its error.
        if (auto s = InstallFilter(lib, handle, *next); !s) return s;
        filter_in_force = std::move(*next);
        break;
      }
      // The library was told to stop reading; this counts as a normal end, like a finished
      // context.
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

// The capture layer on libpcap, loaded with dlopen on first use. Only the calls below are
// looked up; the types come from <pcap/pcap.h>, nothing is linked against the library.
//
// The adapter is opened as pcap_open_live does it (create, snapshot length, promiscuous
// off, 500 ms read time-out, activate), with two additions that make the read time-out real
// on Linux, where a blocking pcap_next_ex never returns while nothing passes the filter (the
// library keeps polling), so neither a cancellation nor a filter swap would be noticed on a
// quiet adapter:
// - non-blocking mode, and our own wait of up to 500 ms on the handle's descriptor; a wait
//   that ends with nothing to read is the read time-out;
// - immediate mode, so that a packet is readable as soon as it arrives and a quiet wait
//   really means a quiet adapter.
#include "platform/npcap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/files.h"

namespace ostvald::platform::npcap {
namespace {

constexpr const char* kLibraryName = "libpcap.so.0.8";
constexpr int kSnapshotLength = 65535;
constexpr int kReadTimeoutMs = 500;
constexpr int kLinkTypeRaw12 = 12;  // DLT_RAW as libpcap reports it on Linux
constexpr uint32_t kLinkTypeRawIP = 101;

// The library's entry points this program uses, and nothing else.
struct Library {
  decltype(&pcap_findalldevs) findalldevs = nullptr;
  decltype(&pcap_freealldevs) freealldevs = nullptr;
  decltype(&pcap_create) create = nullptr;
  decltype(&pcap_set_snaplen) set_snaplen = nullptr;
  decltype(&pcap_set_promisc) set_promisc = nullptr;
  decltype(&pcap_set_timeout) set_timeout = nullptr;
  decltype(&pcap_set_immediate_mode) set_immediate_mode = nullptr;
  decltype(&pcap_activate) activate = nullptr;
  decltype(&pcap_setnonblock) setnonblock = nullptr;
  decltype(&pcap_get_selectable_fd) get_selectable_fd = nullptr;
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
bool Bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

base::Result<const Library*> Load() {
  std::lock_guard lock(load_mu);
  if (loaded != nullptr) return loaded;
  const char* name = kLibraryName;
  // secure_getenv: a program given capabilities (setcap) ignores the override, so that the
  // environment cannot choose a library to run with them.
  if (const char* override_name = secure_getenv(kLibraryOverrideEnv); override_name && *override_name) {
    name = override_name;
  }
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::WrapFail("Npcap library unavailable", base::Error(why ? why : name));
  }
  auto lib = std::make_unique<Library>();
  const char* missing = nullptr;
  if (!Bind(handle, "pcap_findalldevs", lib->findalldevs)) missing = "pcap_findalldevs";
  else if (!Bind(handle, "pcap_freealldevs", lib->freealldevs)) missing = "pcap_freealldevs";
  else if (!Bind(handle, "pcap_create", lib->create)) missing = "pcap_create";
  else if (!Bind(handle, "pcap_set_snaplen", lib->set_snaplen)) missing = "pcap_set_snaplen";
  else if (!Bind(handle, "pcap_set_promisc", lib->set_promisc)) missing = "pcap_set_promisc";
  else if (!Bind(handle, "pcap_set_timeout", lib->set_timeout)) missing = "pcap_set_timeout";
  else if (!Bind(handle, "pcap_set_immediate_mode", lib->set_immediate_mode)) missing = "pcap_set_immediate_mode";
  else if (!Bind(handle, "pcap_activate", lib->activate)) missing = "pcap_activate";
  else if (!Bind(handle, "pcap_setnonblock", lib->setnonblock)) missing = "pcap_setnonblock";
  else if (!Bind(handle, "pcap_get_selectable_fd", lib->get_selectable_fd)) missing = "pcap_get_selectable_fd";
  else if (!Bind(handle, "pcap_compile", lib->compile)) missing = "pcap_compile";
  else if (!Bind(handle, "pcap_setfilter", lib->setfilter)) missing = "pcap_setfilter";
  else if (!Bind(handle, "pcap_freecode", lib->freecode)) missing = "pcap_freecode";
  else if (!Bind(handle, "pcap_datalink", lib->datalink)) missing = "pcap_datalink";
  else if (!Bind(handle, "pcap_next_ex", lib->next_ex)) missing = "pcap_next_ex";
  else if (!Bind(handle, "pcap_geterr", lib->geterr)) missing = "pcap_geterr";
  else if (!Bind(handle, "pcap_close", lib->close)) missing = "pcap_close";
  if (missing != nullptr) {
    dlclose(handle);
    return base::WrapFail("Npcap library unavailable", base::Error(fmt::format("{} has no {}", name, missing)));
  }
  loaded = lib.release();
  return loaded;
}

// Device names and filters go to the library as C strings; an embedded zero would cut them.
base::Status CheckNoZero(std::string_view what, const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::Failf("invalid argument: {} contains a zero byte", what);
  return base::Ok();
}

std::string ErrText(const Library& lib, pcap_t* handle) {
  const char* e = lib.geterr(handle);
  return e ? e : "";
}

// Opens the adapter receive-only; the error text is the library's, as pcap_open_live gives it.
base::Result<pcap_t*> OpenLive(const Library& lib, const std::string& device) {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* handle = lib.create(device.c_str(), errbuf.data());
  if (handle == nullptr) return base::Failf("pcap_open_live({}): {}", device, errbuf.data());
  int rc = lib.set_snaplen(handle, kSnapshotLength);
  if (rc == 0) rc = lib.set_promisc(handle, 0);
  if (rc == 0) rc = lib.set_timeout(handle, kReadTimeoutMs);
  if (rc == 0) rc = lib.set_immediate_mode(handle, 1);
  if (rc == 0) {
    rc = lib.activate(handle);
    if (rc < 0) errbuf[0] = '\0';  // the activation error is the handle's
  }
  if (rc >= 0) rc = lib.setnonblock(handle, 1, errbuf.data()) == 0 ? 0 : PCAP_ERROR;
  if (rc >= 0 && lib.get_selectable_fd(handle) < 0) {
    rc = PCAP_ERROR;
    std::snprintf(errbuf.data(), errbuf.size(), "the adapter cannot be waited on");
  }
  if (rc < 0) {
    std::string text = errbuf[0] != '\0' ? errbuf.data() : ErrText(lib, handle);
    if (text.empty()) text = fmt::format("error {}", rc);
    lib.close(handle);
    return base::Failf("pcap_open_live({}): {}", device, text);
  }
  return handle;  // a positive activation result is a warning; the adapter is open
}

base::Status InstallFilter(const Library& lib, pcap_t* handle, const std::string& filter) {
  if (auto s = CheckNoZero("filter", filter); !s) return s;
  bpf_program program{};
  if (lib.compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return base::Failf("pcap_compile: {}", ErrText(lib, handle));
  }
  int rc = lib.setfilter(handle, &program);
  lib.freecode(&program);
  if (rc != 0) return base::Failf("pcap_setfilter: {}", ErrText(lib, handle));
  return base::Ok();
}

// Writes all of `iov`, going on after short writes.
base::Status WriteAll(int fd, const std::filesystem::path& path, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("write", path, errno));
    }
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return base::Ok();
}

base::Status Flush(int fd, const std::filesystem::path& path) {
  if (fsync(fd) != 0) return std::unexpected(base::ErrnoError("sync", path, errno));
  return base::Ok();
}

// Closes on every way out; the file before the adapter (declaration order does that).
struct AdapterGuard {
  const Library& lib;
  pcap_t* handle;
  ~AdapterGuard() { lib.close(handle); }
};
struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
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

  base::Result<pcap_t*> opened = OpenLive(lib, device);
  if (!opened) return std::unexpected(opened.error());
  pcap_t* handle = *opened;
  AdapterGuard adapter{lib, handle};

  if (auto s = InstallFilter(lib, handle, filter); !s) return s;
  std::string filter_in_force = filter;

  int link_type = lib.datalink(handle);
  FileGuard file;
  file.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file.fd < 0) return std::unexpected(base::ErrnoError("open", output, errno));

  base::Bytes header;
  base::Append32(header, base::ByteOrder::kLittle, 0xA1B2C3D4);
  base::Append16(header, base::ByteOrder::kLittle, 2);
  base::Append16(header, base::ByteOrder::kLittle, 4);
  base::Append32(header, base::ByteOrder::kLittle, 0);  // time-zone offset
  base::Append32(header, base::ByteOrder::kLittle, 0);  // accuracy
  base::Append32(header, base::ByteOrder::kLittle, kSnapshotLength);
  base::Append32(header, base::ByteOrder::kLittle, link_type == kLinkTypeRaw12 ? kLinkTypeRawIP : static_cast<uint32_t>(link_type));
  iovec header_iov{header.data(), header.size()};
  if (auto s = WriteAll(file.fd, output, &header_iov, 1); !s) return s;

  if (on_ready) on_ready();

  for (;;) {
    if (ctx.Done()) return Flush(file.fd, output);
    pcap_pkthdr* pkt_header = nullptr;
    const u_char* data = nullptr;
    int rc = lib.next_ex(handle, &pkt_header, &data);
    switch (rc) {
      case 1: {
        if (pkt_header == nullptr || data == nullptr || pkt_header->caplen == 0) break;
        base::Bytes record;
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_sec));
        base::Append32(record, base::ByteOrder::kLittle, static_cast<uint32_t>(pkt_header->ts.tv_usec));
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->caplen);
        base::Append32(record, base::ByteOrder::kLittle, pkt_header->len);
        iovec iov[2] = {{record.data(), record.size()},
                        {const_cast<u_char*>(data), pkt_header->caplen}};
        if (auto s = WriteAll(file.fd, output, iov, 2); !s) return s;
        break;
      }
      case 0: {
        // Nothing waiting: wait for the adapter up to the read time-out.
        pollfd pfd{lib.get_selectable_fd(handle), POLLIN, 0};
        int ready = poll(&pfd, 1, kReadTimeoutMs);
        if (ready < 0 && errno != EINTR) return std::unexpected(base::ErrnoError("poll", device, errno));
        if (ready != 0) break;
        // A quiet read time-out: the only moment a new filter goes in.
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

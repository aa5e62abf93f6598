// The capture layer's Linux side: libpcap, loaded with dlopen on first use. Only the calls below are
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
#include <dlfcn.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "platform/npcap.h"
#include "platform/npcap_library.h"

namespace ostvald::platform::npcap {
namespace {

constexpr const char* kLibraryName = "libpcap.so.0.8";

std::mutex load_mu;
Library* loaded = nullptr;  // set once, never unloaded

template <typename Fn>
bool Bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

}  // namespace

base::Result<const Library*> LoadPcapLibrary() {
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

// Opens the adapter receive-only; the error text is the library's, as pcap_open_live gives it.
base::Result<pcap_t*> OpenAdapter(const Library& lib, const std::string& device) {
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

// pcap_next_ex does not wait in non-blocking mode: the wait on the handle's descriptor is the
// read time-out.
base::Result<bool> WaitForPackets(const Library& lib, pcap_t* handle, const std::string& device) {
  pollfd pfd{lib.get_selectable_fd(handle), POLLIN, 0};
  const int ready = poll(&pfd, 1, kReadTimeoutMs);
  if (ready < 0 && errno != EINTR) return std::unexpected(base::ErrnoError("poll", device, errno));
  return ready != 0;
}

}  // namespace ostvald::platform::npcap

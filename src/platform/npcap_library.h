// The capture library's entry points as both systems load them, and the two steps that differ
// between the systems. Internal to the platform module: npcap_capture.cpp holds what both
// share (devices, filters, the capture loop); each system's file loads the library, opens
// an adapter and waits for its packets.
#pragma once

#include <pcap/pcap.h>

#include <string>

#include "base/error.h"

namespace ostvald::platform::npcap {

inline constexpr int kSnapshotLength = 65535;
inline constexpr int kReadTimeoutMs = 500;

// The library's entry points this program uses, and nothing else.
struct Library {
  decltype(&pcap_findalldevs) findalldevs = nullptr;
  decltype(&pcap_freealldevs) freealldevs = nullptr;
  decltype(&pcap_compile) compile = nullptr;
  decltype(&pcap_setfilter) setfilter = nullptr;
  decltype(&pcap_freecode) freecode = nullptr;
  decltype(&pcap_datalink) datalink = nullptr;
  decltype(&pcap_next_ex) next_ex = nullptr;
  decltype(&pcap_geterr) geterr = nullptr;
  decltype(&pcap_close) close = nullptr;
#ifndef _WIN32
  // Linux opens the adapter step by step and waits on its descriptor (see OpenAdapter there).
  decltype(&pcap_create) create = nullptr;
  decltype(&pcap_set_snaplen) set_snaplen = nullptr;
  decltype(&pcap_set_promisc) set_promisc = nullptr;
  decltype(&pcap_set_timeout) set_timeout = nullptr;
  decltype(&pcap_set_immediate_mode) set_immediate_mode = nullptr;
  decltype(&pcap_activate) activate = nullptr;
  decltype(&pcap_setnonblock) setnonblock = nullptr;
  decltype(&pcap_get_selectable_fd) get_selectable_fd = nullptr;
#else
  // Windows opens it in one call.
  decltype(&pcap_open_live) open_live = nullptr;
#endif
};

// Per system: the library, loaded once on first use and never unloaded.
base::Result<const Library*> LoadPcapLibrary();
// Per system: the adapter opened receive-only with kSnapshotLength and kReadTimeoutMs; the
// error reads "pcap_open_live(<device>): <the library's text>".
base::Result<pcap_t*> OpenAdapter(const Library& lib, const std::string& device);
// Per system, after pcap_next_ex found nothing: waits up to the read time-out for a packet.
// False when the time-out passed quietly, the only moment a new filter goes in.
base::Result<bool> WaitForPackets(const Library& lib, pcap_t* handle, const std::string& device);

// The handle's last error text.
std::string ErrText(const Library& lib, pcap_t* handle);

}  // namespace ostvald::platform::npcap

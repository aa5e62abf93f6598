// Buffers of captures and packet lists run to hundreds of megabytes and are walked end to
// end. With 4 KiB pages every page costs a fault to fill and a TLB miss to walk, which
// under virtualisation dominates the whole pass; 2 MiB pages make both disappear.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace ostvald::pcap {

inline constexpr size_t kHugePage = size_t(2) << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + bytes) that have not
// been touched yet. Only a hint: without transparent huge pages nothing changes.
inline void AdviseHugePages(const void* data, size_t bytes) {
  if (bytes < 2 * kHugePage) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~uintptr_t(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace ostvald::pcap

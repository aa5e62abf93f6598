// Buffers of captures and packet lists run to hundreds of megabytes and are walked end to
// end. With 4 KiB pages every page costs a fault to fill and a TLB miss to walk, which
// under virtualisation dominates the whole pass; 2 MiB pages make both disappear.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace ostvald::pcap {

inline constexpr size_t kHugePage = size_t(2) << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + bytes) that have not
// been touched yet. Only a hint: without transparent huge pages nothing changes.
inline void AdviseHugePages(const void* data, size_t bytes) {
#ifdef _WIN32
  // Windows gives large pages only to holders of a privilege, at allocation time.
  (void)data;
  (void)bytes;
#else
  if (bytes < 2 * kHugePage) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~uintptr_t(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

// Zeroed memory of `len` bytes aligned to a huge page, so that all of it can be backed by
// huge pages; null (errno set) when there is not enough. Released with FreeHugePageAligned.
inline void* AllocateHugePageAligned(size_t len) {
#ifdef _WIN32
  // VirtualAlloc hands out whole 64 KiB granules; the hint above has nothing to align for.
  return ::VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  const uintptr_t end = base + len + kHugePage;
  if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  return reinterpret_cast<void*>(aligned);
#endif
}

inline void FreeHugePageAligned(void* region, size_t len) {
#ifdef _WIN32
  (void)len;
  ::VirtualFree(region, 0, MEM_RELEASE);
#else
  ::munmap(region, len);
#endif
}

}  // namespace ostvald::pcap

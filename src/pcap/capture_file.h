// A whole capture file for Parse. A large file is mapped on Linux, so that the pages already
// walked can be let go (ReleaseResident) and the process never holds the whole capture; on
// Windows it is read into memory. Small files are read into a string.
#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::pcap {

class CaptureFile {
 public:
  // The bytes the file holds when it is read; a file that grows meanwhile is read up to the
  // size it had at the start. Anything but a regular file (a FIFO, a device) is refused.
  // Errors read "open <path>: <cause>" and the like (kind kNotFound for a missing file).
  static base::Result<CaptureFile> Open(const std::filesystem::path& path);

  CaptureFile(CaptureFile&& other) noexcept;
  CaptureFile& operator=(CaptureFile&& other) noexcept;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile();

  // Valid while this object lives; packets parsed from it point into it.
  base::ByteView bytes() const { return bytes_; }

  // Lets go of the mapped pages touched so far: the bytes stay valid and are read again from
  // the system's file cache when next touched. Does nothing for a file held in memory.
  void ReleaseResident();

 private:
  CaptureFile() = default;
  void Release();

  base::ByteView bytes_;
  void* region_ = nullptr;  // a large file: its mapping, or memory holding it (Windows)
  size_t region_len_ = 0;
  bool mapped_ = false;
  std::string small_;  // a small file, or one whose size is not known up front
};

}  // namespace ostvald::pcap

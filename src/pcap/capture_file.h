// A whole capture file in memory for Parse. Large files are read into memory backed by huge
// pages where the system offers them, which makes the walk over the records several times
// faster than over a plain buffer or a mapping of the file's 4 KiB cache pages.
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

 private:
  CaptureFile() = default;
  void Release();

  base::ByteView bytes_;
  void* region_ = nullptr;  // anonymous memory holding a large file
  size_t region_len_ = 0;
  std::string small_;  // a small file, or one whose size is not known up front
};

}  // namespace ostvald::pcap

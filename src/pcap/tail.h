// Incremental reader of a classic PCAP file that another process is still appending to:
// each poll returns exactly the complete records that arrived since the last one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pcap/packet.h"

namespace ostvald::pcap {

// Not safe for concurrent use; its owner serialises the polls.
class ClassicTail {
 public:
  // The packets of the records completed since the last call (possibly none). Every
  // packet holds a reference to the bytes it points into, so packets stay valid and
  // unchanged across later polls for as long as they are kept. A file that was replaced (a
  // new inode at the path) or became shorter than what was already read is read again from
  // its header. A record that claims more than kMaxRecordLength bytes cannot come from a
  // capture writer: it is an error, and stays one (nothing more is read) until the file is
  // replaced, so a corrupt length never makes the reader hold the rest of the file.
  base::Result<std::vector<Packet>> ReadNew(const std::filesystem::path& path);

  // Far above any capture's snapshot length (libpcap caps it at 256 KiB).
  static constexpr uint32_t kMaxRecordLength = 16u << 20;

 private:
  base::Result<std::vector<Packet>> ReadNew(const std::filesystem::path& path, bool may_restart);

  ClassicHeader hdr_;
  int64_t file_pos_ = 0;
  base::Bytes pending_;  // the start of a record whose end has not been written yet
  bool ready_ = false;
  // The file read so far, to tell a replaced file from a grown one.
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::optional<base::Error> corrupt_;  // a record length no writer produces
};

}  // namespace ostvald::pcap

// Incremental reader of a classic PCAP file that another process is still appending to:
// each poll returns exactly the complete records that arrived since the last one.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // unchanged across later polls for as long as they are kept. A file that became shorter
  // than what was already read (truncated or replaced) is read again from its header.
  base::Result<std::vector<Packet>> ReadNew(const std::filesystem::path& path);

 private:
  base::Result<std::vector<Packet>> ReadNew(const std::filesystem::path& path, bool may_restart);

  ClassicHeader hdr_;
  int64_t file_pos_ = 0;
  base::Bytes pending_;  // the start of a record whose end has not been written yet
  bool ready_ = false;
};

}  // namespace ostvald::pcap

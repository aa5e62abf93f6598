// A capture file read and taken apart into TCP conversations, for the offline paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "pcap/capture_file.h"
#include "pcap/conversation.h"
#include "pcap/packet.h"

namespace ostvald::capture {

struct CaptureInput {
  std::unique_ptr<pcap::CaptureFile> file;  // the packets point into its bytes
  int64_t packets = 0;
  std::vector<pcap::Conversation> conversations;
  // The parts of the file that could not be read (none for a whole file).
  pcap::CaptureDamage damage;
};

// Errors read "read capture: <cause>" and "parse capture: <cause>".
base::Result<CaptureInput> LoadCapture(const std::filesystem::path& in);

}  // namespace ostvald::capture

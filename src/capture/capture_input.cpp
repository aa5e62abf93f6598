#include "capture/capture_input.h"

namespace ostvald::capture {

base::Result<CaptureInput> LoadCapture(const std::filesystem::path& in) {
  auto file = pcap::CaptureFile::Open(in);
  if (!file) return base::WrapFail("read capture", std::move(file.error()));
  CaptureInput input;
  input.file = std::make_unique<pcap::CaptureFile>(std::move(*file));
  auto packets = pcap::Parse(input.file->bytes(), &input.damage);
  if (!packets) return base::WrapFail("parse capture", std::move(packets.error()));
  input.packets = int64_t(packets->size());
  // The walked file goes before the packets are grouped: both copies of the packet list
  // then fit where the file's pages were.
  input.file->ReleaseResident();
  input.conversations = pcap::Conversations(*packets);
  return input;
}

}  // namespace ostvald::capture

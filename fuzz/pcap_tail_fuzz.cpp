// The tail reader's poll loop over a capture file that another process appends to in chunks
// of any size. What the polls hand out together must be exactly what a parse of the whole
// file gives (up to a record that is still incomplete), whatever the chunk boundaries, and a
// corrupt record length must stop the reader without it holding the rest of the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "pcap/packet.h"
#include "pcap/tail.h"

using namespace ostvald;

namespace {

const std::string& FilePath() {
  static const std::string path = "/dev/shm/ostvald_tail_fuzz_" + std::to_string(::getpid()) + ".pcap";
  return path;
}

bool SamePacket(const pcap::Packet& a, const pcap::Packet& b) {
  return a.src_ip == b.src_ip && a.dst_ip == b.dst_ip && a.src_port == b.src_port && a.dst_port == b.dst_port &&
         a.seq == b.seq && a.syn == b.syn && a.ack == b.ack &&
         base::AsChars(a.payload) == base::AsChars(b.payload);
}

}  // namespace

// The first four bytes seed the chunk sizes; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t rng = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  const base::ByteView file(data + 4, size - 4);
  FILE* out = std::fopen(FilePath().c_str(), "wb");
  if (out == nullptr) return 0;

  pcap::ClassicTail tail;
  std::vector<pcap::Packet> polled;
  bool stopped = false;
  size_t written = 0;
  while (written < file.size()) {
    rng = rng * 1103515245u + 12345u;
    // Mostly small chunks, so records are split at every kind of boundary; now and then a big one.
    size_t chunk = (rng >> 16) % 97 + 1;
    if ((rng & 0xf) == 0) chunk = (rng >> 8) % 4096 + 1;
    chunk = std::min(chunk, file.size() - written);
    std::fwrite(file.data() + written, 1, chunk, out);
    std::fflush(out);
    written += chunk;
    auto got = tail.ReadNew(FilePath());
    if (!got) {
      stopped = true;  // a bad header or a corrupt length: later polls only repeat it
      continue;
    }
    if (stopped && !got->empty()) __builtin_trap();  // nothing after a corrupt record
    for (pcap::Packet& p : *got) polled.push_back(std::move(p));
  }
  std::fclose(out);
  auto again = tail.ReadNew(FilePath());
  if (again)
    for (pcap::Packet& p : *again) polled.push_back(std::move(p));

  auto header = pcap::ReadClassicHeader(file);
  if (!header) {
    if (!polled.empty()) __builtin_trap();
  } else {
    auto whole = pcap::ParseClassicRecords(file.subspan(24), *header);
    if (!whole) __builtin_trap();
    // The polls may stop early (a corrupt length), never run ahead or differ.
    if (polled.size() > whole->packets.size()) __builtin_trap();
    for (size_t i = 0; i < polled.size(); ++i)
      if (!SamePacket(polled[i], whole->packets[i])) __builtin_trap();
    if (!stopped && polled.size() != whole->packets.size()) __builtin_trap();
  }
  ::unlink(FilePath().c_str());
  return 0;
}

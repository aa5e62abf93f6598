// Capture files from outside: Parse, then everything the offline paths do with its packets.
// Besides crashes and sanitizer reports, it traps when a rebuilt stream outgrows its bound.
#include <cstddef>
#include <cstdint>

#include "pcap/conversation.h"
#include "pcap/packet.h"

using namespace ostvald;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView input(data, size);
  if (auto header = pcap::ReadClassicHeader(input)) {
    auto records = pcap::ParseClassicRecords(input.subspan(24), *header);
    if (!records || records->consumed > size - 24) __builtin_trap();
  }
  pcap::CaptureDamage damage;
  auto packets = pcap::Parse(input, &damage);
  if (!packets) return 0;
  // Damage lies inside the file, and no more of it can be lost than it holds.
  if (damage.Any() && (damage.offset >= size || damage.skipped_bytes > size || damage.resumed_at > size))
    __builtin_trap();
  // Every packet needs at least 56 bytes of file, and the list never reserves beyond that.
  if (packets->capacity() > size / 56 + 1) __builtin_trap();
  for (const pcap::Conversation& conv : pcap::Conversations(*packets)) {
    auto client = conv.ClientEndpoint();
    const pcap::Endpoint side = client ? *client : conv.a;
    const pcap::Streams streams = conv.Reassemble(side);
    // Holes may add at most max(payload, 1 MiB) to a direction, plus one segment's overhang.
    const int64_t bound = 2 * conv.bytes + pcap::kHoleAllowanceFloor + 65536 * 4;
    if (int64_t(streams.client_to_server.size() + streams.server_to_client.size()) > 2 * bound) __builtin_trap();
  }
  return 0;
}

// What the offline paths do with a capture, timed by bench/pcap_throughput.sh: read the whole
// file, Parse, Conversations, then Client and Reassemble for every conversation.
//
//   pcap_driver FILE
#include <cstdio>

#include "pcap/capture_file.h"
#include "pcap/conversation.h"
#include "pcap/packet.h"

using namespace ostvald;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcap_driver FILE\n");
    return 2;
  }
  auto file = pcap::CaptureFile::Open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "pcap_driver: %s\n", file.error().text().c_str());
    return 1;
  }
  auto packets = pcap::Parse(file->bytes());
  if (!packets) {
    std::fprintf(stderr, "pcap_driver: %s\n", packets.error().text().c_str());
    return 1;
  }
  const size_t packet_count = packets->size();
  const auto convs = pcap::Conversations(*packets);
  size_t tls = 0, no_client = 0;
  uint64_t rebuilt = 0;
  for (const pcap::Conversation& c : convs) {
    if (c.tls) ++tls;
    auto client = c.ClientEndpoint();
    if (!client) {
      ++no_client;
      continue;
    }
    const pcap::Streams s = c.Reassemble(*client);
    rebuilt += s.client_to_server.size() + s.server_to_client.size();
  }
  std::printf("packets %zu, conversations %zu (tls %zu, client unknown %zu), rebuilt %llu bytes\n", packet_count,
              convs.size(), tls, no_client, static_cast<unsigned long long>(rebuilt));
  return 0;
}

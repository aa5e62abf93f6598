// Prints the TCP conversations of a capture file: both endpoints, the client side, packet
// and byte counts, whether it looks like TLS, and the size of each rebuilt direction.
//
//   ostvald-conversations FILE.pcap|FILE.pcapng
#include <cstdio>

#include "base/files.h"
#include "pcap/conversation.h"

using namespace ostvald;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostvald-conversations FILE\n");
    return 2;
  }
  auto data = base::ReadFile(argv[1]);
  if (!data) {
    std::fprintf(stderr, "ostvald-conversations: %s\n", data.error().text().c_str());
    return 1;
  }
  auto packets = pcap::Parse(base::AsBytes(*data));
  if (!packets) {
    std::fprintf(stderr, "ostvald-conversations: %s\n", packets.error().text().c_str());
    return 1;
  }
  const auto conversations = pcap::Conversations(*packets);
  std::printf("%zu TCP packets in %zu conversations\n", packets->size(), conversations.size());
  for (const auto& c : conversations) {
    std::printf("%s <-> %s  packets=%zu bytes=%lld%s", c.a.String().c_str(), c.b.String().c_str(), c.packets.size(),
                static_cast<long long>(c.bytes), c.tls ? " tls" : "");
    auto client = c.ClientEndpoint();
    if (!client) {
      std::printf("  client=?\n");
      continue;
    }
    const auto streams = c.Reassemble(*client);
    std::printf("  client=%s up=%zu down=%zu\n", client->String().c_str(), streams.client_to_server.size(),
                streams.server_to_client.size());
  }
  return 0;
}

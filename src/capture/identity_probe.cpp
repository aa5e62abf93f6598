#include "capture/identity_probe.h"

#include <ostream>
#include <streambuf>

#include "base/handoff.h"
#include "capture/capture_input.h"
#include "observe/formation.h"
#include "observe/login.h"
#include "sfs/frame.h"
#include "sfs/object.h"

namespace ostvald::capture {
std::optional<observe::Identity> DecodeLoginIdentity(base::ByteView client_to_server) {
  sfs::MemorySource src(client_to_server);
  for (;;) {
    auto body = sfs::ReadPacket(src);
    if (!body) return std::nullopt;
    auto obj = sfs::DecodeObject(*body);
    if (!obj) continue;
    if (auto id = observe::LoginIdentity(*obj)) return id;
  }
}

int64_t DecodeIncoming(base::ByteView server_to_client, observe::Decoder& decoder) {
  int64_t decoded = 0;
  auto handle = [&](const sfs::SFSObject& obj) {
    ++decoded;
    // A failed write shows on the output stream, which the caller checks when it closes it.
    if (auto message = observe::Extension(obj)) (void)decoder.Handle(message->command, *message->params);
  };
  // Frames are read until the first read error (the end of the data included); a frame whose
  // body is no object is skipped.
  auto read_objects = [server_to_client](auto&& emit) {
    sfs::MemorySource src(server_to_client);
    for (;;) {
      auto body = sfs::ReadPacket(src);
      if (!body) return;
      auto obj = sfs::DecodeObject(*body);
      if (obj && !emit(std::move(*obj))) return;
    }
  };
  // Reading frames (inflating, unmasking) and decoding objects is about half the work of a
  // long stream; on a second thread it runs ahead of the decoder, which still sees the
  // objects in stream order. A short stream is not worth a thread.
  constexpr size_t kThreadedStream = 256 * 1024;
  if (server_to_client.size() < kThreadedStream) {
    read_objects([&](sfs::SFSObject obj) {
      handle(obj);
      return true;
    });
    return decoded;
  }
  base::Handoff<sfs::SFSObject> objects(
      [&](auto& sink) { read_objects([&](sfs::SFSObject obj) { return sink.Push(std::move(obj)); }); }, 64);
  for (std::vector<sfs::SFSObject> chunk = objects.Next(); !chunk.empty(); chunk = objects.Next())
    for (const sfs::SFSObject& obj : chunk) handle(obj);
  return decoded;
}

observe::Identity MergeIdentity(observe::Identity base, const observe::Identity& update) {
  auto take = [](std::string& into, const std::string& from) {
    if (!from.empty()) into = from;
  };
  take(base.uid, update.uid);
  take(base.name, update.name);
  take(base.server, update.server);
  take(base.alliance_id, update.alliance_id);
  take(base.alliance_name, update.alliance_name);
  take(base.alliance_abbr, update.alliance_abbr);
  return base;
}

base::Error MissingLoginIdentityError(int64_t packets, const std::vector<pcap::Conversation>& conversations) {
  if (packets == 0)
    return base::Error(
        "waiting for observed login identity; no packets were captured (check adapter selection, Wi-Fi/VPN route, "
        "and that Npcap was Ready before Ostvald opened)");
  int64_t plain = 0;
  for (const pcap::Conversation& c : conversations)
    if (!c.tls) ++plain;
  if (plain > 0)
    return base::Error(fmt::format(
        "waiting for observed login identity; captured {} packets / {} plain conversation(s) but no decodable login "
        "envelope was found (login may have happened before capture was Ready, or the adapter missed the route). No "
        "game data was stored; existing SQLite observations were left unchanged",
        packets, plain));
  return base::Error(fmt::format(
      "waiting for observed login identity; captured {} packets across {} conversation(s) but all were "
      "TLS/unreadable for login (filter/ports may have missed the game login socket)",
      packets, conversations.size()));
}

std::optional<observe::Identity> FindLoginIdentity(const std::vector<pcap::Conversation>& conversations) {
  std::optional<observe::Identity> found;
  ForEachPlainConversation(conversations, [&found](const pcap::Conversation&, const pcap::Streams& streams) {
    if (auto id = DecodeLoginIdentity(streams.client_to_server)) found = std::move(id);
  });
  return found;
}

observe::Identity ProbePass(const std::vector<pcap::Conversation>& conversations, const observe::Identity& identity,
                            std::string_view alliance, const std::string& discovery_dir) {
  observe::Decoder probe(nullptr, identity.uid, alliance.empty() ? identity.alliance_id : std::string(alliance));
  probe.SetLoginIdentity(identity);
  if (!discovery_dir.empty()) probe.SetDiscoveryDir(discovery_dir);
  ForEachPlainConversation(conversations, [&probe](const pcap::Conversation&, const pcap::Streams& streams) {
    DecodeIncoming(streams.server_to_client, probe);
  });
  return MergeIdentity(identity, probe.Identity());
}

base::Result<observe::Identity> ProbeObserverIdentity(const std::filesystem::path& in, std::string_view expected_server,
                                                      std::string_view expected_alliance_tag) {
  auto input = LoadCapture(in);
  if (!input) return std::unexpected(std::move(input.error()));
  auto login = FindLoginIdentity(input->conversations);
  if (!login) return base::Fail("waiting for observed login identity; no game UID was enrolled");
  observe::Identity identity = ProbePass(input->conversations, *login, "", "");
  if (!expected_server.empty() && identity.server != expected_server)
    return base::Failf("refusing enrollment for server {}; verified profile server is {}", identity.server,
                       expected_server);
  if (!expected_alliance_tag.empty() && !identity.alliance_abbr.empty() &&
      !observe::SameAllianceTag(identity.alliance_abbr, expected_alliance_tag))
    return base::Failf("refusing enrollment for alliance {}; verified profile alliance is {}", identity.alliance_abbr,
                       expected_alliance_tag);
  return identity;
}

}  // namespace ostvald::capture

/*
 * Works out whose capture it is, from two directions of traffic. The client side of each plain
 * conversation is searched for a login, which gives the starting identity; the server side then
 * goes through a decoder that saves nothing, and what that decoder learns is laid over the login.
 * ProbeObserverIdentity runs the whole chain: load, find the login, probe, then apply the guards,
 * and it returns at the first step that fails. The probe needs the login first, because its uid
 * seeds both the decoder and the sink that decides when to stop.
 */
#include "capture/identity_probe.h"

#include "capture/capture_input.h"
#include "capture/frame_loop.h"
#include "observe/formation.h"
#include "observe/login.h"
#include "sfs/frame.h"
#include "sfs/object.h"

namespace ostvald::capture {

std::optional<observe::Identity> DecodeLoginIdentity(base::ByteView client_to_server) {
  sfs::MemorySource src(client_to_server);
  // Two ways out: a login was found, or a frame could not be read. A frame that was read but holds
  // no object, or an object that is no login, has already moved `src` on, so the loop goes
  // straight to the next frame.
  for (;;) {
    auto body = sfs::ReadPacket(src);
    if (!body) return std::nullopt;
    auto obj = sfs::DecodeObject(*body);
    if (!obj) continue;
    if (auto id = observe::LoginIdentity(*obj)) return id;
  }
}

observe::Identity MergeIdentity(observe::Identity base, const observe::Identity& update) {
  // An empty string stands for "not known", so an update can replace a known value but never erase
  // one: "Old" with an update of "" stays "Old".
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

// All three texts carry kAwaitingLogin, so a caller can branch on the kind without reading the
// wording. The last one also covers packets that formed no conversation at all, as `plain` is 0
// then too.
base::Error MissingLoginIdentityError(int64_t packets, const std::vector<pcap::Conversation>& conversations) {
  if (packets == 0)
    return base::Error(
        "waiting for observed login identity; no packets were captured (check adapter selection, Wi-Fi/VPN route, "
        "and that Npcap was Ready before Ostvald opened)",
        kAwaitingLogin);
  int64_t plain = 0;
  for (const pcap::Conversation& c : conversations)
    if (!c.tls) ++plain;
  if (plain > 0)
    return base::Error(fmt::format(
        "waiting for observed login identity; captured {} packets / {} plain conversation(s) but no decodable login "
        "envelope was found (login may have happened before capture was Ready, or the adapter missed the route). No "
        "game data was stored; existing SQLite observations were left unchanged",
        packets, plain),
        kAwaitingLogin);
  return base::Error(fmt::format(
      "waiting for observed login identity; captured {} packets across {} conversation(s) but all were "
      "TLS/unreadable for login (filter/ports may have missed the game login socket)",
      packets, conversations.size()),
      kAwaitingLogin);
}

base::Status CheckAccount(const std::optional<observe::Identity>& login, std::string_view uid) {
  // Ok does not prove that the account matches: a capture without a login passes as well, so the
  // caller has to deal with a missing login itself.
  if (uid.empty() || !login || login->uid == uid) return base::Ok();
  return base::Failf("refusing capture for UID {}; allowed disposable UID is {}", login->uid, uid);
}

base::Status CheckExpectedIdentity(const observe::Identity& id, std::string_view expected_server,
                                   std::string_view expected_tag, GuardSubject subject) {
  const bool enrollment = subject == GuardSubject::kEnrollment;
  // The comparison is exact, and an identity without a server differs from every expected one, so
  // it is refused. The server is checked before the tag and its refusal is the one reported when
  // both differ.
  if (!expected_server.empty() && id.server != expected_server) {
    if (enrollment)
      return std::unexpected(base::Error(
          fmt::format("refusing enrollment for server {}; verified profile server is {}", id.server, expected_server),
          kEnrollmentRefused));
    return base::Failf("refusing capture for server {}; enrolled observer server is {}", id.server, expected_server);
  }
  // An unknown tag passes, unlike an unknown server: a probe can reach the end of a capture
  // without having seen the alliance.
  if (!expected_tag.empty() && !id.alliance_abbr.empty() && !observe::SameAllianceTag(id.alliance_abbr, expected_tag)) {
    if (enrollment)
      return std::unexpected(base::Error(fmt::format("refusing enrollment for alliance {}; verified profile alliance is {}",
                                                     id.alliance_abbr, expected_tag),
                                         kEnrollmentRefused));
    return base::Failf("refusing capture for alliance {}; enrolled observer alliance is {}", id.alliance_abbr,
                       expected_tag);
  }
  return base::Ok();
}

std::optional<observe::Identity> FindLoginIdentity(const std::vector<pcap::Conversation>& conversations) {
  // Each login found replaces the one before it, which is what makes the last conversation win;
  // stopping at the first hit would change whose capture it is.
  std::optional<observe::Identity> found;
  ForEachPlainConversation(conversations, [&found](const pcap::Conversation& c, const pcap::Endpoint& client) {
    if (auto id = DecodeLoginIdentity(c.ClientToServer(client).ReadAll())) found = std::move(id);
  });
  return found;
}

namespace {

// What the probe is after, learnt from the records it decodes: the observer's alliance with
// its name and tag, and the observer's own name when the account is known. Once all of it has
// been seen the rest of the capture can tell the identity nothing that decoding it for real
// would not (the decoder of the real pass keeps learning, and its identity is the one saved),
// so the probe stops there instead of decoding the whole capture a second time. A capture
// that never shows all of it is probed to its end, as before.
class ProbeSink final : public observe::ObservationSink {
 public:
  explicit ProbeSink(std::string own_uid) : own_uid_(std::move(own_uid)) {}
  base::Status Take(observe::Observation record) override {
    if (!own_uid_.empty() && record.owner_uid == own_uid_ && !record.owner_name.empty()) name_ = true;
    // The three parts may come from different confirmed records, so each flag is raised on its
    // own. Flags are never lowered: once Complete() is true it stays true, which the passes rely
    // on when they ask again before the next stream.
    if (record.alliance_confirmed) {
      alliance_id_ = alliance_id_ || !record.alliance_id.empty();
      alliance_name_ = alliance_name_ || !record.alliance_name.empty();
      alliance_abbr_ = alliance_abbr_ || !record.alliance_abbr.empty();
    }
    return base::Ok();
  }
  // Without an own uid no record could ever raise `name_`, so the name is not waited for then.
  bool Complete() const { return (own_uid_.empty() || name_) && alliance_id_ && alliance_name_ && alliance_abbr_; }

 private:
  std::string own_uid_;
  bool name_ = false, alliance_id_ = false, alliance_name_ = false, alliance_abbr_ = false;
};

// Runs `each_stream(decoder, done)` with a decoder that stores nothing, seeded as ProbePass
// says; `done` tells when the probe has learnt all it looks for.
template <typename EachStream>
observe::Identity Probe(const observe::Identity& identity, std::string_view alliance,
                        const std::string& discovery_dir, EachStream&& each_stream) {
  // Declared before the decoder, which keeps a pointer to it, so that it is destroyed after it.
  // The `done` made below refers to it too and must not be kept beyond `each_stream`.
  ProbeSink sink(identity.uid);
  observe::Decoder probe(&sink, identity.uid, alliance.empty() ? identity.alliance_id : std::string(alliance));
  probe.SetLoginIdentity(identity);
  if (!discovery_dir.empty()) probe.SetDiscoveryDir(discovery_dir);
  each_stream(probe, LoopDone([&sink] { return sink.Complete(); }));
  // The login's values are the base: where the decoder learnt nothing they remain.
  return MergeIdentity(identity, probe.Identity());
}

}  // namespace

observe::Identity ProbePass(const ServerStreams& streams, const observe::Identity& identity, std::string_view alliance,
                            const std::string& discovery_dir) {
  return Probe(identity, alliance, discovery_dir, [&streams](observe::Decoder& probe, const LoopDone& done) {
    streams([&](base::ByteView server_to_client) {
      // The loop asks `done` only after an object, so without this check each remaining stream
      // would still have its first object decoded. One decoder serves all streams, and what it
      // learnt from one carries over to the next.
      if (!done()) DecodeFrames(server_to_client, 0, probe, {}, {}, done);
    });
  });
}

observe::Identity ProbePass(const std::vector<pcap::Conversation>& conversations, const observe::Identity& identity,
                            std::string_view alliance, const std::string& discovery_dir) {
  return Probe(identity, alliance, discovery_dir, [&conversations](observe::Decoder& probe, const LoopDone& done) {
    ForEachPlainConversation(conversations, [&](const pcap::Conversation& c, const pcap::Endpoint& client) {
      if (!done()) DecodeStream(c.ServerToClient(client), probe, {}, kStreamWindow, done);
    });
  });
}

base::Result<observe::Identity> ProbeObserverIdentity(const std::filesystem::path& in, std::string_view expected_server,
                                                      std::string_view expected_alliance_tag) {
  auto input = LoadCapture(in);
  if (!input) return std::unexpected(std::move(input.error()));
  auto login = FindLoginIdentity(input->conversations);
  // The kind marks this as "not yet" and not as a refusal, so a live caller can try again later.
  if (!login) return base::Fail("waiting for observed login identity; no game UID was enrolled", kAwaitingLogin);
  observe::Identity identity = ProbePass(input->conversations, *login, "", "");
  // The guards come after the probe because the login alone may lack the alliance tag, and an
  // unknown tag would slip past them.
  if (auto st = CheckExpectedIdentity(identity, expected_server, expected_alliance_tag, GuardSubject::kEnrollment);
      !st)
    return std::unexpected(std::move(st.error()));
  return identity;
}

}  // namespace ostvald::capture

// The steps that the offline replay, the live session and the finalisation share: finding
// the observer's login in a client-to-server stream, feeding a server stream to a decoder,
// merging identities, the identity probe used for enrolment, and the explanation given when
// a capture holds no login.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "observe/decoder.h"
#include "observe/observation.h"
#include "pcap/conversation.h"
#include "pcap/packet.h"

namespace ostvald::capture {

// The first login identity in a client-to-server byte stream. Frames are read until the
// first read error; frames that do not decode as objects are passed over.
std::optional<observe::Identity> DecodeLoginIdentity(base::ByteView client_to_server);

// Feeds every game command of a server-to-client stream to the decoder and returns how
// many objects were decoded, commands or not. Reading stops at the first frame error (the
// end of the data included); a frame whose body is not an object is skipped.
int64_t DecodeIncoming(base::ByteView server_to_client, observe::Decoder& decoder);

// `base` with every non-empty field of `update` put in its place.
observe::Identity MergeIdentity(observe::Identity base, const observe::Identity& update);

// The explanation for a capture in which no login identity was found.
base::Error MissingLoginIdentityError(int64_t packets, const std::vector<pcap::Conversation>& conversations);

// Calls fn(conversation, streams) for every conversation that is not TLS and whose client
// side is known, in the conversations' order. The streams are rebuilt for the call only.
template <typename Fn>
void ForEachPlainConversation(const std::vector<pcap::Conversation>& conversations, Fn&& fn) {
  for (const pcap::Conversation& c : conversations) {
    if (c.tls) continue;
    auto client = c.Client();
    if (!client) continue;
    fn(c, c.Reassemble(*client));
  }
}

// The login identity of the capture: the conversation that comes last in order and carries
// a login wins.
std::optional<observe::Identity> FindLoginIdentity(const std::vector<pcap::Conversation>& conversations);

// Runs every server stream through a decoder that writes nowhere, seeded with `identity`
// (own uid; `alliance`, or the identity's alliance when that is empty), and returns the
// identity merged with what the decoder learnt.
observe::Identity ProbePass(const std::vector<pcap::Conversation>& conversations, const observe::Identity& identity,
                            std::string_view alliance, const std::string& discovery_dir);

// Reads a capture and reports whose it is, for enrolment during a live capture. Refuses a
// capture without a login, or whose server or alliance tag differs from the expected ones
// (each check only when the expected value is given).
base::Result<observe::Identity> ProbeObserverIdentity(const std::filesystem::path& in, std::string_view expected_server,
                                                      std::string_view expected_alliance_tag);

}  // namespace ostvald::capture

// Whose capture is it: the observer's login in a client-to-server stream, the probe pass
// that completes the identity from the server streams, the one set of identity guards every
// decode path applies, the identity merge, and the explanation given when a capture holds
// no login.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "capture/identity_errors.h"
#include "observe/decoder.h"
#include "observe/observation.h"
#include "pcap/conversation.h"
#include "pcap/packet.h"

namespace ostvald::capture {

// The first login identity in a client-to-server byte stream. Frames are read until the
// first read error; frames that do not decode as objects are passed over.
std::optional<observe::Identity> DecodeLoginIdentity(base::ByteView client_to_server);

// `base` with every non-empty field of `update` put in its place.
observe::Identity MergeIdentity(observe::Identity base, const observe::Identity& update);

// The explanation for a capture in which no login identity was found.
base::Error MissingLoginIdentityError(int64_t packets, const std::vector<pcap::Conversation>& conversations);

// "refusing capture for UID <found>; allowed disposable UID is <uid>" when a login of
// another account was found; no check when `uid` is empty.
base::Status CheckAccount(const std::optional<observe::Identity>& login, std::string_view uid);

// What a refusal by the expected server or alliance tag stops.
enum class GuardSubject { kCapture, kEnrollment };
// The guards against the enrolled profile, one rule for every path: an expected server
// refuses an identity with another server or with none; an expected tag refuses an
// identity whose alliance tag is known and not the same (SameAllianceTag). Empty expected
// values check nothing.
base::Status CheckExpectedIdentity(const observe::Identity& identity, std::string_view expected_server,
                                   std::string_view expected_alliance_tag, GuardSubject subject);

// Calls fn(conversation, client endpoint) for every conversation that is not TLS and whose
// client side is known, in the conversations' order.
template <typename Fn>
void ForEachPlainConversation(const std::vector<pcap::Conversation>& conversations, Fn&& fn) {
  for (const pcap::Conversation& c : conversations) {
    if (c.tls) continue;
    auto client = c.ClientEndpoint();
    if (!client) continue;
    fn(c, *client);
  }
}

// The login identity of the capture: the conversation that comes last in order and carries
// a login wins.
std::optional<observe::Identity> FindLoginIdentity(const std::vector<pcap::Conversation>& conversations);

// Calls its argument with each server-to-client stream to probe.
using ServerStreams = std::function<void(const std::function<void(base::ByteView)>&)>;

// Runs every server stream through a decoder that writes nowhere, seeded with `identity`
// (own uid; `alliance`, or the identity's alliance when that is empty), and returns the
// identity merged with what the decoder learnt.
observe::Identity ProbePass(const ServerStreams& streams, const observe::Identity& identity,
                            std::string_view alliance, const std::string& discovery_dir);
// The probe pass over the plain conversations of a whole capture.
observe::Identity ProbePass(const std::vector<pcap::Conversation>& conversations, const observe::Identity& identity,
                            std::string_view alliance, const std::string& discovery_dir);

// Reads a capture and reports whose it is, for enrolment during a live capture. Refuses a
// capture without a login, or whose server or alliance tag differs from the expected ones.
base::Result<observe::Identity> ProbeObserverIdentity(const std::filesystem::path& in, std::string_view expected_server,
                                                      std::string_view expected_alliance_tag);

}  // namespace ostvald::capture

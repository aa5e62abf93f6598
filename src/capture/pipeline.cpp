/*
 * Settles whose capture this is, then decodes it. ResolveIdentity starts from the login found in
 * the conversations, merges in the stored identity when the accounts match, lets the probe pass
 * add to that, and checks the result against the expected server and alliance tag. DecodeCapture
 * feeds the plain conversations one after another to a single decoder, reporting progress and
 * releasing file pages as it goes.
 */
#include "capture/pipeline.h"

#include "capture/frame_loop.h"
#include "capture/identity_probe.h"
#include "storage/store.h"

namespace ostvald::capture {

base::Result<observe::Identity> ResolveIdentity(const CaptureInput& input, const IdentityRules& rules,
                                                bool* refused) {
  *refused = false;
  // Errors returned through here set *refused; a login still awaited and a store that does not
  // open return directly and leave it false.
  auto refuse = [refused](base::Error err) -> base::Result<observe::Identity> {
    *refused = true;
    return std::unexpected(std::move(err));
  };
  const std::optional<observe::Identity> login = FindLoginIdentity(input.conversations);
  if (auto st = CheckAccount(login, rules.uid); !st) return refuse(std::move(st.error()));
  if (!login) {
    // Tested before the enrolled uid, so with login_required set a capture without a login waits
    // even when a uid is enrolled, rather than being refused.
    if (rules.login_required)
      return base::Fail(rules.uid.empty() ? "waiting for observed login identity; no game UID was enrolled"
                                          : "waiting for observed login identity",
                        kAwaitingLogin);
    if (!rules.uid.empty()) return refuse(MissingLoginIdentityError(input.packets, input.conversations));
  }
  observe::Identity identity = login.value_or(observe::Identity{});

  if (!rules.stored_identity_db.empty()) {
    std::optional<observe::Identity> stored;
    auto opened = storage::WithStore(rules.stored_identity_db, [&](storage::Store& store) -> base::Status {
      if (auto id = store.GetIdentity(base::Context::Background())) stored = std::move(*id);
      return base::Ok();
    });
    if (!opened) return base::WrapFail("open local database", std::move(opened.error()));
    // A store that belongs to an account takes no other account's capture: its rows would
    // sit beside the owner's and the identity would switch.
    if (stored && !stored->uid.empty() && !identity.uid.empty() && stored->uid != identity.uid)
      return refuse(base::Error(fmt::format("refusing capture for UID {}; the local database {} belongs to UID {}",
                                            identity.uid, rules.stored_identity_db.string(), stored->uid)));
    // Needs equal uids, not just the absence of a conflict: with "42" stored and no uid from the
    // login, the refusal above does not fire, yet nothing is merged.
    if (stored && stored->uid == identity.uid) identity = MergeIdentity(*stored, identity);
  }

  // Runs after the merge, so the probe starts from the filled identity, and before the last guard,
  // which therefore judges what the probe returned.
  identity = ProbePass(input.conversations, identity, rules.alliance, rules.discovery_dir);
  if (auto st = CheckExpectedIdentity(identity, rules.expected_server, rules.expected_alliance_tag,
                                      GuardSubject::kCapture);
      !st)
    return refuse(std::move(st.error()));
  return identity;
}

int64_t DecodeCapture(CaptureInput input, observe::Decoder& decoder, const CaptureProgress& progress) {
  int64_t total = 0;
  for (const pcap::Conversation& c : input.conversations)
    if (!c.tls) total += c.bytes;
  int64_t objects = 0, done = 0;
  // The file's pages walked so far (by the parse, the identity probe, the windows decoded)
  // are let go every few megabytes, so that the capture is never held whole beside the store.
  input.file->ReleaseResident();
  ForEachPlainConversation(input.conversations, [&](const pcap::Conversation& c, const pcap::Endpoint& client) {
    const StreamProgress stream_progress = [&](int64_t consumed) {
      input.file->ReleaseResident();
      // consumed counts within the current conversation, done covers the finished ones: after one
      // of 300 bytes, 200 consumed in the next of 700 reports 500 of 1000.
      if (progress) progress(done + consumed, total);
    };
    objects += DecodeStream(c.ServerToClient(client), decoder, stream_progress).objects;
    done += c.bytes;
    input.file->ReleaseResident();
    if (progress) progress(done, total);
  });
  // Closes at total of total even if no conversation was visited; a capture with no plain bytes
  // reports 0 of 0.
  if (progress) progress(total, total);
  return objects;
}

}  // namespace ostvald::capture

#include "capture/live_catchup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "capture/decode_into_store.h"
#include "capture/identity_probe.h"
#include "capture/live_session.h"
#include "capture/pipeline.h"
#include "observe/decoder.h"
#include "storage/bookkeeping.h"
#include "storage/store.h"

namespace ostvald::capture {

std::string VsBoardSig(const observe::VsDayMap& days) {
  std::string sig;
  for (const auto& [day, snap] : days) {
    std::vector<const observe::VsRow*> rows;
    for (const auto& r : snap.rows) rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->uid < b->uid; });
    sig += fmt::format("{}:", day);
    for (const auto* r : rows) sig += fmt::format("{}={};", r->uid, r->score);
    sig += '|';
  }
  return sig;
}

base::Result<int64_t> LiveSession::CatchUpFromPcap() {
  std::error_code ec;
  if (raw_path_.empty() || uid_.empty() || std::filesystem::file_size(raw_path_, ec) < 24 || ec) {
    catch_up_.Tried(base::Now());
    return 0;
  }
  std::string alliance = identity_.alliance_id;
  if (alliance.empty() && decoder_) alliance = decoder_->Identity().alliance_id;
  if (alliance.empty() && LooksLikeGameAllianceId(enrolled_alliance_id_)) alliance = enrolled_alliance_id_;

  // A failure to read the capture or to find its login is a wait, not an error: the live
  // pass goes on and the next catch-up looks again.
  auto swallowed = [&](const base::Error& err) -> base::Result<int64_t> {
    catch_up_.Tried(base::Now());
    if (waiting_identity_ || err.Is(kAwaitingLogin)) return 0;
    return std::unexpected(err);
  };
  auto input = LoadCapture(raw_path_);
  if (!input) return swallowed(input.error());
  bool refused = false;
  auto identity = ResolveIdentity(*input,
                                  {.uid = uid_,
                                   .alliance = alliance,
                                   .expected_server = server_,
                                   .expected_alliance_tag = tag_,
                                   .login_required = true,
                                   .stored_identity_db = {},
                                   .discovery_dir = {}},
                                  &refused);
  if (!identity) return swallowed(identity.error());

  // The whole file's records go to the store as they are decoded; records stored before
  // are refreshed in place and not counted again.
  int64_t added = 0, frames = 0;
  observe::VsDayMap vs_days;
  observe::Identity decoded_identity = *identity;
  const base::Context ctx = base::Context::Background();
  auto st = storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    ImportSink sink(nullptr);
    observe::Decoder decoder(&sink, identity->uid, identity->alliance_id);
    decoder.SetLoginIdentity(*identity);
    storage::ImportResult r = DecodeIntoStore(
        store, ctx, sink,
        [&]() -> base::Status {
          frames = DecodeCapture(std::move(*input), decoder);
          return base::Ok();
        },
        out_path_, jsonl_export_);
    added = r.added;
    if (!r.status) return r.status;
    vs_days = decoder.VsDays();
    decoded_identity = MergeIdentity(decoded_identity, decoder.Identity());
    return base::Ok();
  });
  if (!st) {
    catch_up_.Tried(base::Now());
    return std::unexpected(st.error());
  }
  identity_ = MergeIdentity(identity_, decoded_identity);
  if (decoder_) decoder_->SetLoginIdentity(identity_);

  decoded_frames_ += catch_up_.NewFrames(frames);
  // The identity and the live decoder's boards, on their cadence.
  std::vector<observe::Observation> none;
  if (auto n = Persist(none); !n) return std::unexpected(n.error());
  imported_total_ += added;
  catch_up_.Tried(base::Now());
  if (added > 0) catch_up_.Unstuck();
  if (auto s = SaveVs(vs_days); !s) return std::unexpected(s.error());
  // Whatever the live pass had lost up to now was in this decode of the whole file.
  catch_up_.Recovered();
  return added;
}

base::Status LiveSession::SaveVsOn(storage::Store& store, const observe::VsDayMap& days) {
  const std::string sig = VsBoardSig(days);
  if (!boards_.VsChanged(sig)) return base::Ok();
  const base::Context ctx = base::Context::Background();
  if (auto st = storage::SaveVsDays(store, ctx, days); !st) return st;
  boards_.VsSaved(sig);
  return base::Ok();
}

base::Status LiveSession::SaveVs(const observe::VsDayMap& days) {
  const std::string sig = VsBoardSig(days);
  if (!boards_.VsChanged(sig)) return base::Ok();
  return storage::WithStore(database_, [&](storage::Store& store) { return SaveVsOn(store, days); });
}

}  // namespace ostvald::capture

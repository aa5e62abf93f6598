#include "capture/replay.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "capture/board_saves.h"
#include "capture/capture_input.h"
#include "capture/data_paths.h"
#include "capture/decode_into_store.h"
#include "capture/identity_probe.h"
#include "capture/pipeline.h"
#include "capture/progress.h"
#include "capture/session_file.h"
#include "observe/formation.h"

namespace ostvald::capture {

std::mutex replay_mu;

namespace {

// A guard refuses the capture: the output of this or an earlier session goes first.
base::Error Refuse(const std::filesystem::path& out, base::Error why) {
  (void)base::RemoveFile(out);
  return why;
}

void WriteIdentity(base::JsonWriter& w, const observe::Identity& id) {
  w.BeginObject();
  w.FieldUnlessEmpty("uid", id.uid);
  w.FieldUnlessEmpty("name", id.name);
  w.FieldUnlessEmpty("server", id.server);
  w.FieldUnlessEmpty("allianceId", id.alliance_id);
  w.FieldUnlessEmpty("allianceName", id.alliance_name);
  w.FieldUnlessEmpty("allianceAbbr", id.alliance_abbr);
  w.EndObject();
}

// The identity a capture leaves in the store. One that carries no account (no login, as in a
// loopback capture or random bytes) says nothing about whose store this is, and one of
// another account cannot take over a store that belongs to an account (the identity check
// refused a login of another account before decoding; this holds for an account the decoder
// learnt on its own): in both cases the stored identity stays as it was. A capture of the
// store's own account completes the stored identity: what it does not carry (the server of
// a capture without its login) keeps its stored value.
base::Status SaveObserverIdentity(storage::Store& store, const base::Context& ctx, const observe::Identity& observer) {
  auto stored = store.GetIdentity(ctx);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->uid.empty() && observer.uid != stored->uid) return base::Ok();
  return store.SetIdentity(ctx, MergeIdentity(*stored, observer));
}

}  // namespace

std::string ReplayResultJson(const ReplayResult& r) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("mode", r.mode);
  w.Field("conversations", r.conversations);
  w.Field("plainConversations", r.plain_conversations);
  w.Field("decodedFrames", r.decoded_frames);
  w.Field("ownAllianceRecords", r.own_alliance_records);
  w.Field("output", r.output);
  w.Field("rawUpload", r.raw_upload);
  w.Field("websiteUpload", r.website_upload);
  w.Key("observer");
  WriteIdentity(w, r.observer);
  w.Field("database", r.database);
  w.Field("jsonlExport", r.jsonl_export);
  w.Field("newStoredRecords", r.new_stored_records);
  if (r.damage.Any()) {
    w.Key("damage").BeginObject();
    w.Field("offset", int64_t(r.damage.offset));
    w.Field("problem", r.damage.problem);
    if (r.damage.resumed_at != 0) w.Field("resumedAt", int64_t(r.damage.resumed_at));
    w.Field("skippedBytes", int64_t(r.damage.skipped_bytes));
    w.Field("damagedParts", r.damage.parts);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Result<ReplayResult> ReplayCapture(const ReplayRequest& req) {
  std::lock_guard replay_lock(replay_mu);
  if (req.in.empty()) return base::Fail("-in is required");
  auto input = LoadCapture(req.in);
  if (!input) return std::unexpected(std::move(input.error()));

  const std::filesystem::path out = req.out;
  if (!out.parent_path().empty())
    if (auto s = base::MakeDirs(out.parent_path(), 0700); !s) return std::unexpected(std::move(s.error()));
  const DataPaths paths = DataPathsForOutput(out);
  NarrowDataRoot(paths);
  const std::filesystem::path database = req.database.empty() ? paths.database : std::filesystem::path(req.database);
  const base::Context ctx = base::Context::Background();

  bool refused = false;
  auto identity = ResolveIdentity(*input,
                                  {.uid = req.uid,
                                   .alliance = req.alliance,
                                   .expected_server = req.expected_server,
                                   .expected_alliance_tag = req.expected_alliance_tag,
                                   .login_required = false,
                                   .stored_identity_db = database,
                                   .discovery_dir = paths.discovery.string()},
                                  &refused);
  if (!identity) return std::unexpected(refused ? Refuse(out, std::move(identity.error())) : identity.error());

  // The session file of an earlier run stays until this one has stored all it decoded.
  auto file = SessionFile::CreateReplacing(out);
  if (!file) return std::unexpected(std::move(file.error()));

  ReplayResult result;
  result.conversations = int64_t(input->conversations.size());
  result.output = req.out;
  result.database = database.string();
  result.jsonl_export = paths.export_path.string();
  for (const pcap::Conversation& c : input->conversations)
    if (!c.tls) ++result.plain_conversations;
  result.damage = input->damage;

  std::optional<ProgressLine> progress;
  if (req.progress != nullptr) progress.emplace(req.progress);
  int64_t done_bytes = 0, total_bytes = 0;
  // Counted on the saving thread, reported from the decoding one.
  std::atomic<int64_t> stored = 0;
  auto report = [&] {
    if (progress)
      progress->Update([&] { return CaptureProgressText(done_bytes, total_bytes, stored.load(), progress->Elapsed()); });
  };

  // The store stays open while the capture decodes on the other core.
  auto saved = storage::WithStore(database, [&](storage::Store& store) -> base::Status {
    ImportSink sink(&*file);
    observe::Decoder decoder(&sink, identity->uid, identity->alliance_id);
    decoder.SetLoginIdentity(*identity);
    decoder.SetDiscoveryDir(paths.discovery.string());
    storage::ImportResult imported = DecodeIntoStore(
        store, ctx, sink,
        [&]() -> base::Status {
          result.decoded_frames = DecodeCapture(std::move(*input), decoder, [&](int64_t done, int64_t total) {
            done_bytes = done;
            total_bytes = total;
            report();
          });
          return file->Close();
        },
        out, paths.export_path, [&](int64_t, int64_t added) { stored = added; });
    result.new_stored_records = imported.added;
    stored = imported.added;
    if (!imported.status) return imported.status;
    result.own_alliance_records = decoder.Count();
    result.observer = MergeIdentity(*identity, decoder.Identity());
    if (auto s = SaveObserverIdentity(store, ctx, result.observer); !s)
      return base::WrapFail("save observer identity", std::move(s.error()));
    return SaveBoards(store, decoder);
  });
  if (progress) {
    report();
    progress->Finish();
  }
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (auto st = file->Commit(); !st) return std::unexpected(std::move(st.error()));
  return result;
}

base::Status FinalizeCapture(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expected_server,
                             const std::string& expected_tag, const std::string& database) {
  auto result = ReplayCapture({.in = raw,
                               .out = out,
                               .uid = uid,
                               .alliance = alliance,
                               .expected_server = expected_server,
                               .expected_alliance_tag = expected_tag,
                               .database = database});
  if (!result) return std::unexpected(std::move(result.error()));
  return base::Ok();
}

base::Error DamagedCaptureError(const std::string& in, const pcap::CaptureDamage& damage) {
  return base::Error(fmt::format("capture {} is {}; what could be read was stored", in, damage.Text()));
}

}  // namespace ostvald::capture

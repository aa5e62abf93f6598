/*
 * Turns the growing raw file into stored observations, one Tick at a time under a single mutex. A
 * tick first retries records whose import failed, then reads new packets, and without a decoder
 * looks for the login that supplies an identity. Held server bytes are decoded into a sink and the
 * records it kept are imported; read positions are committed only once no record of them waits for
 * an import, so a failure can be retried by the next tick. A refusal by the identity guards is
 * remembered and ends later ticks before they decode. A whole-file catch-up may close the tick.
 */
#include "capture/live_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json_writer.h"
#include "capture/board_saves.h"
#include "capture/live_catchup.h"
#include "capture/data_paths.h"
#include "capture/decode_into_store.h"
#include "capture/frame_loop.h"
#include "capture/identity_probe.h"
#include "observe/formation.h"
#include "observe/json_values.h"
#include "observe/login.h"
#include "sfs/frame.h"
#include "sfs/object.h"
#include "storage/store.h"

namespace ostvald::capture {
namespace {

// Only the haystack is folded, and by the caller; the needle must already be lower-case or it can
// never match.
bool ContainsFold(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

}  // namespace

// --- output ---------------------------------------------------------------------------------

std::string TickDiagJson(const TickDiag& d) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("waitingIdentity", d.waiting_identity)
      .Field("pendingPersist", d.pending_persist)
      .Field("pendingLines", d.pending_lines)
      .Field("importedTotal", d.imported_total)
      .Field("decodedFrames", d.decoded_frames)
      .Field("packetsSeen", d.packets_seen);
  w.FieldUnlessEmpty("lastError", d.last_error).FieldUnlessEmpty("lastTickAt", d.last_tick_at);
  w.EndObject();
  return w.Take();
}

// --- helpers --------------------------------------------------------------------------------

bool LooksLikeGameAllianceId(std::string_view id) {
  // Works on a trimmed, lower-cased copy, so " A1B2C3D4E5F60718 " passes with its 16 digits, while
  // the same id one digit shorter fails on length.
  const std::string s = observe::LowerAscii(observe::TrimSpace(id));
  if (s.size() < 16 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SanitizeLiveErr(const base::Error& err) {
  const std::string lower = observe::LowerAscii(err.text());
  for (std::string_view word : {"password", "passwd", "token", "authorization", "cookie", "secret"}) {
    if (ContainsFold(lower, word)) return "live decode error (details withheld)";
  }
  std::string text = err.text();
  if (text.size() <= kLiveErrMaxBytes) return text;
  // With 239 plain bytes followed by a two-byte character, byte 240 is a continuation byte, so the
  // cut moves back to 239 and the whole character goes.
  size_t cut = kLiveErrMaxBytes;
  // Never leave half a UTF-8 sequence before the ellipsis.
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

std::string SanitizeLiveErr(const base::Status& status) {
  return status ? std::string() : SanitizeLiveErr(status.error());
}

bool CapPendingRecords(std::vector<observe::Observation>& records, size_t& line_bytes) {
  if (line_bytes <= kMaxPendingLineBytes) return false;
  // Oldest first out: the newest records are the ones the live page waits for, and the
  // capture's finalisation recovers the rest.
  size_t drop = 0;
  // Each record counts its JSON plus one byte for the newline. A total of 8388700 whose oldest
  // line takes 300 bytes falls to 8388400, below the cap, after one drop. The erase happens once,
  // after the loop, so the survivors are moved a single time.
  while (drop < records.size() && line_bytes > kMaxPendingLineBytes) {
    line_bytes -= observe::ObservationJson(records[drop]).size() + 1;
    ++drop;
  }
  records.erase(records.begin(), records.begin() + std::ptrdiff_t(drop));
  return drop > 0;
}

// Replaces what was held instead of adding to it. That loses nothing in a tick, because
// DecodeAndStore is reached only after DeliverPending has emptied the buffer or found it empty.
bool PendingRecords::Keep(std::vector<observe::Observation> kept, size_t bytes) {
  line_bytes = bytes;
  const bool capped = CapPendingRecords(kept, line_bytes);
  records = std::move(kept);
  return capped;
}

// --- session --------------------------------------------------------------------------------

LiveSession::LiveSession(std::string raw, std::string out, std::string uid, std::string expected_server,
                         std::string expected_alliance_tag, std::string enrolled_alliance_id)
    : raw_path_(std::move(raw)),
      out_path_(std::move(out)),
      uid_(std::move(uid)),
      server_(std::move(expected_server)),
      tag_(std::move(expected_alliance_tag)),
      enrolled_alliance_id_(observe::TrimSpace(enrolled_alliance_id)) {
  // The database, the discovery directory and the export file all follow from the output path, so
  // moving the output moves them too.
  const DataPaths paths = DataPathsForOutput(out_path_);
  data_root_ = paths.root.string();
  database_ = paths.database.string();
  discovery_dir_ = paths.discovery.string();
  jsonl_export_ = paths.export_path.string();
}

LiveSession::~LiveSession() { CloseOutput(); }

std::unique_ptr<LiveSession> NewLiveSession(std::string raw, std::string out, std::string uid,
                                            std::string expected_server, std::string expected_alliance_tag,
                                            std::string enrolled_alliance_id) {
  return std::make_unique<LiveSession>(std::move(raw), std::move(out), std::move(uid), std::move(expected_server),
                                       std::move(expected_alliance_tag), std::move(enrolled_alliance_id));
}

// Takes the session lock, so the counters belong to one moment between ticks, and a call made
// during a tick waits for that tick to end.
TickDiag LiveSession::Diag() const {
  std::lock_guard lock(mu_);
  TickDiag d;
  d.waiting_identity = waiting_identity_;
  d.pending_persist = !pending_.empty();
  d.pending_lines = int64_t(pending_.records.size());
  d.imported_total = imported_total_;
  d.decoded_frames = decoded_frames_;
  d.packets_seen = intake_.packets_seen();
  d.last_error = last_tick_err_;
  if (!last_tick_at_.IsZero()) d.last_tick_at = base::FormatRfc3339(last_tick_at_);
  return d;
}

void LiveSession::Close() {
  std::lock_guard lock(mu_);
  CloseOutput();
}

void LiveSession::SetCatchUpOnlyAfterLoss(bool on) {
  std::lock_guard lock(mu_);
  catch_up_.SetOnlyAfterLoss(on);
}

observe::Identity LiveSession::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void LiveSession::CloseOutput() {
  // The decoder writes into the sink, the sink into the file; they go in that order.
  decoder_.reset();
  sink_.reset();
  if (file_) (void)file_->Close();
  file_.reset();
}

base::Status LiveSession::OpenOutput() {
  const std::filesystem::path out(out_path_);
  if (out.has_parent_path()) {
    if (auto st = base::MakeDirs(out.parent_path(), 0700); !st) return st;
  }
  auto file = SessionFile::Create(out);
  if (!file) return std::unexpected(std::move(file.error()));
  file_.emplace(std::move(*file));
  // Records stay in the sink until the tick takes them for the store.
  sink_ = std::make_unique<RecordSink>(&*file_);
  return base::Ok();
}

std::vector<observe::Observation> LiveSession::TakeDecodedRecords() {
  if (!sink_) return {};
  // A reader of the session file sees every line the tick decoded.
  if (file_) (void)file_->Flush();
  return sink_->TakeKept();
}

void LiveSession::MakeDecoder() {
  // Needs OpenOutput to have run and identity_ to be set, since the decoder keeps the sink's
  // pointer and starts from that uid and alliance. The full identity follows in a second call
  // because the constructor takes only those two fields.
  decoder_ = std::make_unique<observe::Decoder>(sink_.get(), identity_.uid, identity_.alliance_id);
  decoder_->SetLoginIdentity(identity_);
}

void LiveSession::ResetOffsets() {
  intake_.ResetOffsets();
  pending_.Clear();
}

base::Result<int64_t> LiveSession::RunCatchUp() {
  auto n = CatchUpFromPcap();
  if (!n) {
    last_tick_err_ = SanitizeLiveErr(n.error());
    // A failed attempt still moves the time of the last catch-up; otherwise a first catch-up that
    // fails would be due again on every tick. The stuck count stays, so a stuck stream gets its
    // next try after five seconds.
    catch_up_.Tried(base::Now());
    return n;
  }
  catch_up_.Unstuck();
  return n;
}

TickResult LiveSession::Tick() {
  std::lock_guard lock(mu_);
  TickResult result = TickLocked();
  // Read after the tick, so a refusal found during it and one remembered from before are reported
  // alike.
  result.refused = refusal_.has_value();
  return result;
}

TickResult LiveSession::TickLocked() {
  last_tick_at_ = base::Now();
  TickResult result;

  // Older records go first: as long as their import fails, the tick ends here and reads no new
  // packets.
  auto delivered_pending = DeliverPending(result);
  if (!delivered_pending) return Failed(std::move(result), delivered_pending.error());

  auto packets = intake_.ReadNew(raw_path_);
  if (!packets) return Failed(std::move(result), packets.error());
  if (intake_.TakeLoss()) catch_up_.NoteLoss();
  const bool new_packets = *packets > 0;

  if (!decoder_) {
    if (auto st = EnsureDecoder(); !st) {
      last_tick_err_ = SanitizeLiveErr(st.error());
      // Waiting for the login of an enrolled account is normal, so the status stays good and only
      // the diagnostics show it. Without an enrolled uid the same wait is returned as a failure.
      if (waiting_identity_) return result;
      result.status = std::move(st);
      return result;
    }
  }

  // A refused account or server stays refused: nothing more of this capture is stored.
  if (refusal_) return Failed(std::move(result), *refusal_);
  // New packets are not the only reason to decode. A delivered backlog releases conversations that
  // were held back until their commit, and lines still in the sink mean an earlier pass ended
  // before its records were taken.
  if (new_packets || !started_ || *delivered_pending || (sink_ && sink_->kept_line_bytes() > 0))
    return DecodeAndStore(std::move(result), new_packets);

  if (pending_.empty() && catch_up_.PeriodicDue(base::Now())) {
    auto n = CatchUpFromPcap();
    if (!n) return Failed(std::move(result), n.error());
    result.imported += *n;
  }
  return result;
}

// The page gets the sanitized text, while the caller's status keeps the full error. Imports
// already counted in the result stay counted.
TickResult LiveSession::Failed(TickResult result, const base::Error& err) {
  last_tick_err_ = SanitizeLiveErr(err);
  result.status = std::unexpected(err);
  return result;
}

base::Result<bool> LiveSession::DeliverPending(TickResult& result) {
  if (pending_.empty()) return false;
  auto n = Persist(pending_.records);
  if (!n) return std::unexpected(n.error());
  // Commit and clear only after the import succeeded; on failure both the records and the read
  // positions stay as they were for the next tick.
  intake_.CommitPending();
  pending_.Clear();
  imported_total_ += *n;
  result.imported += *n;
  last_tick_err_.clear();
  return true;
}

base::Result<int64_t> LiveSession::DecodeAll() {
  // Records of an earlier, failed pass are decoded again from their frames.
  (void)TakeDecodedRecords();
  int64_t frames = 0;
  for (auto& [key, conv] : intake_.convs()) {
    auto [n, st] = DecodeConv(conv);
    frames += n;
    // The first failing conversation ends the pass, and those after it in the map are not touched.
    if (!st) return std::unexpected(st.error());
  }
  return frames;
}

TickResult LiveSession::DecodeAndStore(TickResult result, bool new_packets) {
  auto frames = DecodeAll();
  if (!frames) return Failed(std::move(result), frames.error());

  // A decoder created without an alliance id may learn it from the server frames. The session then
  // switches to a new output and decoder and decodes again. The second count replaces the first,
  // so frames of the discarded pass are not counted twice.
  if (!alliance_rescan_done_) {
    std::string id(observe::TrimSpace(decoder_->Identity().alliance_id));
    if (id.empty()) id = std::string(observe::TrimSpace(identity_.alliance_id));
    if (LooksLikeGameAllianceId(id)) {
      if (auto st = RescanWithAlliance(id); !st) return Failed(std::move(result), st.error());
      frames = DecodeAll();
      if (!frames) return Failed(std::move(result), frames.error());
    }
  }

  // Must come before Due is asked below, so that this tick's frames, or the lack of them, already
  // count towards a stuck stream.
  catch_up_.NoteDecode(*frames, new_packets || intake_.InputWaiting());
  decoded_frames_ += *frames;
  started_ = true;
  waiting_identity_ = false;

  const bool due = pending_.empty() && catch_up_.Due(base::Now());
  // Read before the records are taken, since taking them empties the sink; PendingRecords needs
  // this total if the import fails.
  const size_t line_bytes = sink_->kept_line_bytes();
  std::vector<observe::Observation> records = TakeDecodedRecords();
  // Frames that yielded no records still go through Persist, which also saves the identity and the
  // boards.
  if (*frames > 0 || !records.empty()) {
    auto n = Persist(records);
    if (!n) {
      // No commit here: the records wait in pending_ and DecodeConv leaves their conversations
      // alone until DeliverPending succeeds. The noted loss allows a periodic catch-up later,
      // which matters when the cap dropped records.
      catch_up_.NoteLoss();
      const bool capped = pending_.Keep(std::move(records), line_bytes);
      result.status = std::unexpected(n.error());
      last_tick_err_ = capped ? "live import failed; pending buffer capped at 8MiB — STOP runs catch-up recovery"
                            : SanitizeLiveErr(n.error());
      return result;
    }
    intake_.CommitPending();
    imported_total_ += *n;
    result.imported += *n;
  } else {
    // Frames that were read but did not decode produced no lines, so nothing waits for an
    // import: commit them, or the conversation would never be decoded live again.
    intake_.CommitPending();
  }
  if (due) {
    auto n = RunCatchUp();
    if (!n) {
      result.status = std::unexpected(n.error());
      return result;
    }
    result.imported += *n;
  }
  last_tick_err_.clear();
  return result;
}

base::Status LiveSession::EnsureDecoder() {
  waiting_identity_ = false;  // it describes the last attempt only
  // Later conversations in map order overwrite earlier ones, so the last login found counts.
  std::optional<observe::Identity> found;
  for (const auto& [key, conv] : intake_.convs()) {
    if (!conv.Plain()) continue;
    if (auto id = DecodeLoginIdentity(conv.c2s.bytes())) found = id;
  }
  if (auto st = CheckAccount(found, uid_); !st) {
    refusal_ = st.error();
    return st;
  }
  if (!uid_.empty()) {
    if (!found) {
      waiting_identity_ = true;
      return base::Fail("waiting for observed login identity in this capture session", kAwaitingLogin);
    }
  } else if (!found) {
    return base::Fail("waiting for observed login identity; no game UID was enrolled", kAwaitingLogin);
  }
  observe::Identity id = *found;

  (void)storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    auto stored = store.GetIdentity(base::Context::Background());
    if (stored && !stored->uid.empty() && stored->uid == id.uid) id = MergeIdentity(*stored, id);
    return base::Ok();
  });
  // The configured tag is a fallback; an abbreviation already known from the login or the store
  // stays.
  if (id.alliance_abbr.empty()) id.alliance_abbr = tag_;

  id = ProbePass(
      [this](const std::function<void(base::ByteView)>& each) {
        for (const auto& [key, conv] : intake_.convs())
          if (conv.Plain()) each(conv.s2c.bytes());
      },
      id, "", "");
  // The enrolled alliance id is used only when login, store and probe gave none, and only if it
  // has the expected form.
  if (id.alliance_id.empty() && LooksLikeGameAllianceId(enrolled_alliance_id_)) {
    id.alliance_id = observe::LowerAscii(enrolled_alliance_id_);
  }

  CloseOutput();
  if (auto st = OpenOutput(); !st) return st;
  identity_ = id;
  MakeDecoder();
  // With the alliance known from the start, the decoder needs no second pass.
  if (LooksLikeGameAllianceId(identity_.alliance_id)) alliance_rescan_done_ = true;

  ResetOffsets();
  // Clearing the last catch-up time makes one due at once, so the decode that follows in this same
  // tick can already run it.
  catch_up_.Restart();
  // Dropped last: if opening the output fails above, the login bytes are still held and the next
  // tick can find them again.
  intake_.DropClientStreams();
  return base::Ok();
}

base::Status LiveSession::RescanWithAlliance(std::string_view raw_id) {
  const std::string id = observe::LowerAscii(observe::TrimSpace(raw_id));
  if (!LooksLikeGameAllianceId(id)) return base::Ok();
  alliance_rescan_done_ = true;
  // Must be set before MakeDecoder, which builds the decoder from identity_.
  identity_.alliance_id = id;
  CloseOutput();
  if (auto st = OpenOutput(); !st) return st;
  MakeDecoder();
  ResetOffsets();
  return base::Ok();
}

base::Status LiveSession::CheckReconnectLogin(LiveConv& conv) {
  if (conv.skip_c2s) return base::Ok();
  const std::optional<observe::Identity> login = DecodeLoginIdentity(conv.c2s.bytes());
  // The replay of the same file judges the capture by its last login; another account's
  // login on a new connection is refused here too instead of storing that account's rows.
  if (login && login->uid != identity_.uid) return CheckAccount(login, identity_.uid);
  // The search ends with the observer's own login or once more than 65536 bytes came without one.
  // Replacing the stream then releases its buffer, and skip_c2s keeps later passes from searching
  // again.
  if (login || conv.c2s.bytes().size() > kReconnectLoginBytes) {
    conv.skip_c2s = true;
    conv.c2s = TcpStream();
  }
  return base::Ok();
}

std::pair<int64_t, base::Status> LiveSession::DecodeConv(LiveConv& conv) {
  if (!conv.Plain()) return {0, base::Ok()};
  if (auto st = CheckReconnectLogin(conv); !st) {
    refusal_ = st.error();
    return {0, st};
  }
  const int64_t held = int64_t(conv.s2c.bytes().size());
  // Fewer bytes than the read position means the buffer started over; the old offset would point
  // past its end.
  if (held < conv.s2c_at) conv.s2c_at = conv.pending_at = 0;
  int64_t frames = 0;
  // Decoding 0 to 120 with s2c_at at 0 sets pending_at to 120. Until CommitPending runs, 0 is
  // below 120, so a retry does not decode those frames twice.
  if (conv.s2c_at >= conv.pending_at) {
    const FrameLoopResult read = DecodeFrames(conv.s2c.bytes(), conv.s2c_at, *decoder_);
    conv.pending_at = read.end;
    frames = read.objects;
    if (read.undecodable > 0) catch_up_.NoteLoss();
  }
  // The drop counter is compared with the value seen last, so each change is noted as a loss once.
  if (conv.s2c.dropped() != conv.dropped_seen) {
    conv.dropped_seen = conv.s2c.dropped();
    catch_up_.NoteLoss();
  }
  const observe::Identity candidate = MergeIdentity(identity_, decoder_->Identity());
  // Checked after decoding, because frames can reveal the server or alliance. The error passes
  // through DecodeAll and ends DecodeAndStore before Persist, so this pass's records do not reach
  // the store.
  if (auto st = CheckExpectedIdentity(candidate, server_, tag_, GuardSubject::kCapture); !st) {
    refusal_ = st.error();
    return {frames, st};
  }
  identity_ = candidate;
  decoder_->SetLoginIdentity(candidate);
  return {frames, base::Ok()};
}

base::Result<int64_t> LiveSession::Persist(std::vector<observe::Observation>& records) {
  if (!decoder_) return 0;
  const observe::Identity id = MergeIdentity(identity_, decoder_->Identity());
  const base::Time now = base::Now();
  // Counts every call, including those whose import then fails. Booked runs only at the end of a
  // successful one, so after a failure the elapsed-time condition still holds.
  const bool bookkeeping = boards_.Pass(now);
  int64_t added = 0;
  const base::Context ctx = base::Context::Background();
  auto st = storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    // Fields this session has not seen (yet) keep what the store knows of the same account.
    observe::Identity keep = id;
    if (auto stored = store.GetIdentity(ctx); stored && stored->uid == id.uid) keep = MergeIdentity(*stored, id);
    if (auto s = store.SetIdentity(ctx, keep); !s) return base::WrapFail("save observer identity", s.error());
    if (!records.empty()) {
      storage::ImportResult r = ImportRecords(store, ctx, records, out_path_, jsonl_export_);
      added = r.added;
      if (!r.status) return r.status;
    }
    // A failure to save the VS board is ignored, since returning it would make records that are
    // already imported look unsaved and be retried.
    if (const observe::VsDayMap days = decoder_->VsDays(); !days.empty()) (void)SaveVsOn(store, days);
    SaveLiveBoards(store, *decoder_, bookkeeping);
    if (bookkeeping) boards_.Booked(now);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return added;
}

}  // namespace ostvald::capture

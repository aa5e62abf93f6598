#include "capture/live_session.h"
#include "base/sys_file.h"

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
#include "capture/identity_probe.h"
#include "observe/formation.h"
#include "observe/json_values.h"
#include "observe/login.h"
#include "pcap/conversation.h"
#include "sfs/frame.h"
#include "sfs/object.h"
#include "storage/store.h"

namespace ostvald::capture {
namespace {

std::string ConvKey(const pcap::Endpoint& a, const pcap::Endpoint& b) {
  return a.String() + "|" + b.String();
}

bool ContainsFold(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

}  // namespace

// --- output ---------------------------------------------------------------------------------

LineTee::int_type LineTee::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LineTee::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, s + done, size_t(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += w;
  }
  copy_->append(s, size_t(done));
  return done;
}

std::string TickDiagJSON(const TickDiag& d) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("waitingIdentity", d.waiting_identity)
      .Field("pendingPersist", d.pending_persist)
      .Field("pendingLines", d.pending_lines)
      .Field("importedTotal", d.imported_total)
      .Field("decodedFrames", d.decoded_frames)
      .Field("packetsSeen", d.packets_seen);
  if (!d.last_error.empty()) w.Field("lastError", d.last_error);
  if (!d.last_tick_at.empty()) w.Field("lastTickAt", d.last_tick_at);
  w.EndObject();
  return w.Take();
}

// --- helpers --------------------------------------------------------------------------------

bool LooksLikeGameAllianceID(std::string_view id) {
  const std::string s = observe::LowerASCII(observe::TrimSpace(id));
  if (s.size() < 16 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SanitizeLiveErr(const base::Error& err) {
  const std::string lower = observe::LowerASCII(err.text());
  for (std::string_view word : {"password", "passwd", "token", "authorization", "cookie", "secret"}) {
    if (ContainsFold(lower, word)) return "live decode error (details withheld)";
  }
  std::string text = err.text();
  if (text.size() <= kLiveErrMaxBytes) return text;
  size_t cut = kLiveErrMaxBytes;
  // Never leave half a UTF-8 sequence before the ellipsis.
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

std::string SanitizeLiveErr(const base::Status& status) {
  return status ? std::string() : SanitizeLiveErr(status.error());
}

bool CapPendingLines(std::string& lines) {
  if (lines.size() <= kMaxPendingLineBytes) return false;
  size_t start = lines.size() - kMaxPendingLineBytes;
  // The cut usually lands inside a line; that partial line could never be imported.
  if (lines[start - 1] != '\n') {
    const size_t nl = lines.find('\n', start);
    start = nl == std::string::npos ? lines.size() : nl + 1;
  }
  lines.erase(0, start);
  return true;
}

int64_t CountPendingLines(std::string_view lines, bool capped) {
  const int64_t n = std::count(lines.begin(), lines.end(), '\n');
  if (n == 0 && !capped && !observe::TrimSpace(lines).empty()) return 1;
  return n;
}

std::pair<int64_t, int64_t> DecodeIncomingFrom(base::ByteView bytes, int64_t from, observe::Decoder& decoder,
                                               int64_t* undecodable) {
  from = std::clamp<int64_t>(from, 0, int64_t(bytes.size()));
  sfs::MemorySource src(bytes.subspan(size_t(from)));
  int64_t count = 0;
  for (;;) {
    const size_t at = src.Position();
    auto body = sfs::ReadPacket(src);
    if (!body) {
      const base::Error& err = body.error();
      if (undecodable && !err.Is(base::ErrorKind::kEndOfInput) && !err.Is(base::ErrorKind::kUnexpectedEnd)) {
        ++*undecodable;
      }
      return {from + int64_t(at), count};
    }
    auto obj = sfs::DecodeObject(*body);
    if (!obj) {
      if (undecodable) ++*undecodable;
      continue;
    }
    ++count;
    if (auto ext = observe::Extension(*obj)) {
      // Only a failed write of a line is an error here, and the file's lines are checked
      // by the import; the frame still counts as decoded.
      (void)decoder.Handle(ext->command, *ext->params);
    }
  }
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
  const DataPaths paths = DataPathsForOutput(out_path_);
  data_root_ = paths.root.string();
  database_ = paths.database.string();
  discovery_dir_ = paths.discovery.string();
  jsonl_export_ = paths.export_path.string();
  raw_decoded_ = paths.raw_decoded.string();
}

LiveSession::~LiveSession() { CloseOutput(); }

std::unique_ptr<LiveSession> NewLiveSession(std::string raw, std::string out, std::string uid,
                                            std::string expected_server, std::string expected_alliance_tag,
                                            std::string enrolled_alliance_id) {
  return std::make_unique<LiveSession>(std::move(raw), std::move(out), std::move(uid), std::move(expected_server),
                                       std::move(expected_alliance_tag), std::move(enrolled_alliance_id));
}

TickDiag LiveSession::Diag() const {
  std::lock_guard lock(mu_);
  TickDiag d;
  d.waiting_identity = waiting_identity_;
  d.pending_persist = !pending_lines_.empty();
  d.pending_lines = pending_import_;
  d.imported_total = imported_total_;
  d.decoded_frames = decoded_frames_;
  d.packets_seen = packets_seen_;
  d.last_error = last_tick_err_;
  if (!last_tick_at_.IsZero()) d.last_tick_at = base::FormatRFC3339(last_tick_at_);
  return d;
}

void LiveSession::Close() {
  std::lock_guard lock(mu_);
  CloseOutput();
}

void LiveSession::SetCatchUpOnlyAfterLoss(bool on) {
  std::lock_guard lock(mu_);
  catch_up_only_after_loss_ = on;
}

observe::Identity LiveSession::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void LiveSession::CloseOutput() {
  // The decoder writes into the stream; it goes first.
  decoder_.reset();
  out_.reset();
  tee_.reset();
  if (out_fd_ >= 0) base::CloseFd(out_fd_);
  out_fd_ = -1;
}

base::Status LiveSession::OpenOutput() {
  const std::filesystem::path out(out_path_);
  if (out.has_parent_path()) {
    if (auto st = base::MakeDirs(out.parent_path(), 0700); !st) return st;
  }
  const int fd = base::OpenFd(out_path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", out, errno));
  base::ChmodFd(fd, 0600);
  out_fd_ = fd;
  tee_ = std::make_unique<LineTee>(fd, &tick_buf_);
  out_ = std::make_unique<std::ostream>(tee_.get());
  return base::Ok();
}

void LiveSession::MakeDecoder() {
  decoder_ = std::make_unique<observe::Decoder>(out_.get(), identity_.uid, identity_.alliance_id);
  decoder_->SetLoginIdentity(identity_);
}

void LiveSession::ResetOffsets() {
  for (auto& [key, conv] : convs_) conv.s2c_at = conv.pending_at = 0;
  pending_lines_.clear();
  pending_import_ = 0;
}

bool LiveSession::CatchUpDue(base::Time now) const {
  if (!pending_lines_.empty()) return false;
  if (last_catch_up_.IsZero()) return true;
  const auto since = now.Sub(last_catch_up_);
  if (since >= kCatchUpInterval && (live_loss_ || !catch_up_only_after_loss_)) return true;
  return stuck_decode_ticks_ >= kStuckTicksForCatchUp && since >= kStuckCatchUpMinGap;
}

base::Result<int64_t> LiveSession::RunCatchUp() {
  auto n = CatchUpFromPcap();
  if (!n) {
    last_tick_err_ = SanitizeLiveErr(n.error());
    last_catch_up_ = base::Now();
    return n;
  }
  stuck_decode_ticks_ = 0;
  return n;
}

TickResult LiveSession::Tick() {
  std::lock_guard lock(mu_);
  last_tick_at_ = base::Now();
  TickResult result;
  auto fail = [&](const base::Error& err) {
    last_tick_err_ = SanitizeLiveErr(err);
    result.status = std::unexpected(err);
    return result;
  };

  bool delivered_pending = false;
  if (!pending_lines_.empty()) {
    auto n = Persist(pending_lines_);
    if (!n) return fail(n.error());
    CommitPendingOffsets();
    pending_lines_.clear();
    pending_import_ = 0;
    imported_total_ += *n;
    result.imported += *n;
    last_tick_err_.clear();
    delivered_pending = true;
  }

  auto packets = tail_.ReadNew(raw_path_);
  if (!packets) return fail(packets.error());
  packets_seen_ += int64_t(packets->size());
  for (const pcap::Packet& p : *packets) IngestPacket(p);
  const bool new_packets = !packets->empty();

  if (!decoder_) {
    if (auto st = EnsureDecoder(); !st) {
      last_tick_err_ = SanitizeLiveErr(st.error());
      if (waiting_identity_) return result;
      result.status = std::move(st);
      return result;
    }
  }

  if (new_packets || !started_ || delivered_pending || !tick_buf_.empty()) {
    auto decode_all = [&]() -> base::Result<int64_t> {
      tick_buf_.clear();
      int64_t frames = 0;
      for (auto& [key, conv] : convs_) {
        auto [n, st] = DecodeConv(conv);
        frames += n;
        if (!st) return std::unexpected(st.error());
      }
      return frames;
    };
    auto frames = decode_all();
    if (!frames) return fail(frames.error());

    if (!alliance_rescan_done_) {
      std::string id(observe::TrimSpace(decoder_->Identity().alliance_id));
      if (id.empty()) id = std::string(observe::TrimSpace(identity_.alliance_id));
      if (LooksLikeGameAllianceID(id)) {
        if (auto st = RescanWithAlliance(id); !st) return fail(st.error());
        frames = decode_all();
        if (!frames) return fail(frames.error());
      }
    }

    bool undecoded = false;
    for (const auto& [key, conv] : convs_) {
      if (conv.Plain() && int64_t(conv.s2c.bytes().size()) - conv.s2c_at > kStuckUndecodedBytes) undecoded = true;
    }
    if (*frames == 0 && (new_packets || undecoded)) {
      ++stuck_decode_ticks_;
    } else if (*frames > 0) {
      stuck_decode_ticks_ = 0;
    }
    decoded_frames_ += *frames;
    started_ = true;
    waiting_identity_ = false;

    const bool due = CatchUpDue(base::Now());
    if (*frames > 0 || !tick_buf_.empty()) {
      std::string lines = tick_buf_;
      auto n = Persist(lines);
      if (!n) {
        live_loss_ = true;
        const bool capped = CapPendingLines(lines);
        pending_lines_ = std::move(lines);
        pending_import_ = CountPendingLines(pending_lines_, capped);
        result.status = std::unexpected(n.error());
        last_tick_err_ = capped ? "live import failed; pending buffer capped at 8MiB — STOP runs catch-up recovery"
                              : SanitizeLiveErr(n.error());
        return result;
      }
      CommitPendingOffsets();
      imported_total_ += *n;
      result.imported += *n;
    } else {
      // Frames that were read but did not decode produced no lines, so nothing waits for an
      // import: commit them, or the conversation would never be decoded live again.
      CommitPendingOffsets();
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

  if (pending_lines_.empty() &&
      (last_catch_up_.IsZero() ||
       (base::Now().Sub(last_catch_up_) >= kCatchUpInterval && (live_loss_ || !catch_up_only_after_loss_)))) {
    auto n = CatchUpFromPcap();
    if (!n) return fail(n.error());
    result.imported += *n;
  }
  return result;
}

void LiveSession::IngestPacket(const pcap::Packet& packet) {
  pcap::Endpoint a = packet.Src(), b = packet.Dst();
  if (b < a) std::swap(a, b);
  auto [it, created] = convs_.try_emplace(ConvKey(a, b));
  LiveConv& conv = it->second;
  if (created) {
    conv.a = a;
    conv.b = b;
    // Once the decoder exists only server streams matter; a connection opened later (a
    // reconnect) must not grow a client stream nobody reads.
    conv.skip_c2s = decoder_ != nullptr;
  }
  ++conv.pkts;
  if (conv.client_ok) {
    OfferLivePacket(conv, packet);
    return;
  }
  if (conv.early.size() >= kMaxEarlyPackets) {
    conv.early.pop_front();
    live_loss_ = true;
  }
  conv.early.push_back(packet);
  if (packet.syn && !packet.ack) {
    conv.client = packet.src_ip;
    conv.client_ok = true;
  } else if (conv.early.size() >= 2) {
    pcap::Conversation c;
    c.a = conv.a;
    c.b = conv.b;
    c.packets.assign(conv.early.begin(), conv.early.end());
    if (auto client = c.Client(); client && client->IsValid()) {
      conv.client = *client;
      conv.client_ok = true;
    }
  }
  if (conv.client_ok) {
    for (const pcap::Packet& p : conv.early) OfferLivePacket(conv, p);
    conv.early.clear();
  }
}

void LiveSession::OfferLivePacket(LiveConv& conv, const pcap::Packet& packet) {
  if (packet.payload.empty()) return;
  if (!conv.tls_known && packet.payload.size() >= 3) {
    conv.is_tls = packet.payload[0] == 0x16 && packet.payload[1] == 0x03;
    conv.tls_known = true;
  }
  if (conv.is_tls) return;
  if (packet.src_ip == conv.client) {
    if (!conv.skip_c2s) conv.c2s.Offer(packet.seq, packet.payload);
  } else {
    conv.s2c.Offer(packet.seq, packet.payload);
  }
}

base::Status LiveSession::EnsureDecoder() {
  waiting_identity_ = false;  // it describes the last attempt only
  std::optional<observe::Identity> found;
  for (const auto& [key, conv] : convs_) {
    if (!conv.Plain()) continue;
    if (auto id = DecodeLoginIdentity(conv.c2s.bytes())) found = id;
  }
  if (!uid_.empty()) {
    if (found && found->uid != uid_) {
      return base::Failf("refusing capture for UID {}; allowed disposable UID is {}", found->uid, uid_);
    }
    if (!found) {
      waiting_identity_ = true;
      return base::Fail("waiting for observed login identity in this capture session");
    }
  } else if (!found) {
    return base::Fail("waiting for observed login identity; no game UID was enrolled");
  }
  observe::Identity id = *found;

  (void)storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    auto stored = store.GetIdentity(base::Context::Background());
    if (stored && !stored->uid.empty() && stored->uid == id.uid) id = MergeIdentity(*stored, id);
    return base::Ok();
  });
  if (id.alliance_abbr.empty()) id.alliance_abbr = tag_;

  {
    observe::Decoder probe(nullptr, id.uid, id.alliance_id);
    probe.SetLoginIdentity(id);
    for (const auto& [key, conv] : convs_) {
      if (conv.Plain()) DecodeIncomingFrom(conv.s2c.bytes(), 0, probe);
    }
    id = MergeIdentity(id, probe.Identity());
  }
  if (id.alliance_id.empty() && LooksLikeGameAllianceID(enrolled_alliance_id_)) {
    id.alliance_id = observe::LowerASCII(enrolled_alliance_id_);
  }

  CloseOutput();
  if (auto st = OpenOutput(); !st) return st;
  identity_ = id;
  tick_buf_.clear();
  MakeDecoder();
  if (LooksLikeGameAllianceID(identity_.alliance_id)) alliance_rescan_done_ = true;

  ResetOffsets();
  last_catch_up_ = base::Time();
  for (auto& [key, conv] : convs_) {
    conv.skip_c2s = true;
    conv.c2s = TcpStream();
  }
  return base::Ok();
}

base::Status LiveSession::RescanWithAlliance(std::string_view raw_id) {
  const std::string id = observe::LowerASCII(observe::TrimSpace(raw_id));
  if (!LooksLikeGameAllianceID(id)) return base::Ok();
  alliance_rescan_done_ = true;
  identity_.alliance_id = id;
  CloseOutput();
  tick_buf_.clear();
  if (auto st = OpenOutput(); !st) return st;
  MakeDecoder();
  ResetOffsets();
  return base::Ok();
}

std::pair<int64_t, base::Status> LiveSession::DecodeConv(LiveConv& conv) {
  if (!conv.Plain()) return {0, base::Ok()};
  const int64_t held = int64_t(conv.s2c.bytes().size());
  if (held < conv.s2c_at) conv.s2c_at = conv.pending_at = 0;
  int64_t frames = 0;
  if (conv.s2c_at >= conv.pending_at) {
    int64_t undecodable = 0;
    auto [end, count] = DecodeIncomingFrom(conv.s2c.bytes(), conv.s2c_at, *decoder_, &undecodable);
    conv.pending_at = end;
    frames = count;
    if (undecodable > 0) live_loss_ = true;
  }
  if (conv.s2c.dropped() != conv.dropped_seen) {
    conv.dropped_seen = conv.s2c.dropped();
    live_loss_ = true;
  }
  const observe::Identity candidate = MergeIdentity(identity_, decoder_->Identity());
  if (!server_.empty() && !candidate.server.empty() && candidate.server != server_) {
    return {frames, base::Failf("refusing capture for server {}; enrolled observer server is {}", candidate.server,
                                server_)};
  }
  if (!tag_.empty() && !candidate.alliance_abbr.empty() && !observe::SameAllianceTag(candidate.alliance_abbr, tag_)) {
    return {frames, base::Failf("refusing capture for alliance {}; enrolled observer alliance is {}",
                                candidate.alliance_abbr, tag_)};
  }
  identity_ = candidate;
  decoder_->SetLoginIdentity(candidate);
  return {frames, base::Ok()};
}

void LiveSession::CommitPendingOffsets() {
  for (auto& [key, conv] : convs_) {
    conv.s2c_at = std::max(conv.s2c_at, conv.pending_at);
    if (conv.s2c_at > 0) {
      conv.s2c.TrimFront(conv.s2c_at);
      conv.s2c_at = conv.pending_at = 0;
    }
  }
}

base::Result<int64_t> LiveSession::Persist(const std::string& lines) {
  if (!decoder_) return 0;
  const observe::Identity id = MergeIdentity(identity_, decoder_->Identity());
  ++bookkeeping_ticks_;
  const base::Time now = base::Now();
  const bool bookkeeping = last_bookkeeping_.IsZero() || now.Sub(last_bookkeeping_) >= kBookkeepingInterval ||
                           bookkeeping_ticks_ % kBookkeepingEveryNthPass == 0;
  int64_t added = 0;
  const base::Context ctx = base::Context::Background();
  auto st = storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    if (auto s = store.SetIdentity(ctx, id); !s) return base::WrapFail("save observer identity", s.error());
    if (!lines.empty()) {
      storage::ImportResult r = store.ImportJSONLBytes(ctx, lines, out_path_, raw_decoded_, jsonl_export_);
      added = r.added;
      if (!r.status) return base::WrapFail("save observations", r.status.error());
    }
    if (const observe::VSDayMap days = decoder_->VSDays(); !days.empty()) (void)SaveVSOn(store, days);
    SaveLiveBoards(store, *decoder_, bookkeeping);
    if (bookkeeping) last_bookkeeping_ = now;
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return added;
}

}  // namespace ostvald::capture

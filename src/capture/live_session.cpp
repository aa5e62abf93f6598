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

std::string convKey(const pcap::Endpoint& a, const pcap::Endpoint& b) {
  return a.String() + "|" + b.String();
}

bool containsFold(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

}  // namespace

// --- output ---------------------------------------------------------------------------------

lineTee::int_type lineTee::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize lineTee::xsputn(const char* s, std::streamsize n) {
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
      .Field("waitingIdentity", d.waitingIdentity)
      .Field("pendingPersist", d.pendingPersist)
      .Field("pendingLines", d.pendingLines)
      .Field("importedTotal", d.importedTotal)
      .Field("decodedFrames", d.decodedFrames)
      .Field("packetsSeen", d.packetsSeen);
  if (!d.lastError.empty()) w.Field("lastError", d.lastError);
  if (!d.lastTickAt.empty()) w.Field("lastTickAt", d.lastTickAt);
  w.EndObject();
  return w.Take();
}

// --- helpers --------------------------------------------------------------------------------

bool looksLikeGameAllianceID(std::string_view id) {
  const std::string s = observe::lowerASCII(observe::trimSpace(id));
  if (s.size() < 16 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sanitizeLiveErr(const base::Error& err) {
  const std::string lower = observe::lowerASCII(err.text());
  for (std::string_view word : {"password", "passwd", "token", "authorization", "cookie", "secret"}) {
    if (containsFold(lower, word)) return "live decode error (details withheld)";
  }
  std::string text = err.text();
  if (text.size() <= kLiveErrMaxBytes) return text;
  size_t cut = kLiveErrMaxBytes;
  // Never leave half a UTF-8 sequence before the ellipsis.
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

std::string sanitizeLiveErr(const base::Status& status) {
  return status ? std::string() : sanitizeLiveErr(status.error());
}

bool capPendingLines(std::string& lines) {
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

int64_t countPendingLines(std::string_view lines, bool capped) {
  const int64_t n = std::count(lines.begin(), lines.end(), '\n');
  if (n == 0 && !capped && !observe::trimSpace(lines).empty()) return 1;
  return n;
}

std::pair<int64_t, int64_t> decodeIncomingFrom(base::ByteView bytes, int64_t from, observe::Decoder& decoder,
                                               int64_t* undecodable) {
  from = std::clamp<int64_t>(from, 0, int64_t(bytes.size()));
  sfs::MemorySource src(bytes.subspan(size_t(from)));
  int64_t count = 0;
  for (;;) {
    const size_t at = src.position();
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

liveSession::liveSession(std::string raw, std::string out, std::string uid, std::string expectedServer,
                         std::string expectedAllianceTag, std::string enrolledAllianceID)
    : rawPath_(std::move(raw)),
      outPath_(std::move(out)),
      uid_(std::move(uid)),
      server_(std::move(expectedServer)),
      tag_(std::move(expectedAllianceTag)),
      enrolledAllianceID_(observe::trimSpace(enrolledAllianceID)) {
  const DataPaths paths = dataPathsForOutput(outPath_);
  dataRoot_ = paths.root.string();
  database_ = paths.database.string();
  discoveryDir_ = paths.discovery.string();
  jsonlExport_ = paths.export_path.string();
  rawDecoded_ = paths.raw_decoded.string();
}

liveSession::~liveSession() { closeOutput(); }

std::unique_ptr<liveSession> newLiveSession(std::string raw, std::string out, std::string uid,
                                            std::string expectedServer, std::string expectedAllianceTag,
                                            std::string enrolledAllianceID) {
  return std::make_unique<liveSession>(std::move(raw), std::move(out), std::move(uid), std::move(expectedServer),
                                       std::move(expectedAllianceTag), std::move(enrolledAllianceID));
}

TickDiag liveSession::Diag() const {
  std::lock_guard lock(mu_);
  TickDiag d;
  d.waitingIdentity = waitingIdentity_;
  d.pendingPersist = !pendingLines_.empty();
  d.pendingLines = pendingImport_;
  d.importedTotal = importedTotal_;
  d.decodedFrames = decodedFrames_;
  d.packetsSeen = packetsSeen_;
  d.lastError = lastTickErr_;
  if (!lastTickAt_.IsZero()) d.lastTickAt = base::FormatRFC3339(lastTickAt_);
  return d;
}

void liveSession::Close() {
  std::lock_guard lock(mu_);
  closeOutput();
}

void liveSession::SetCatchUpOnlyAfterLoss(bool on) {
  std::lock_guard lock(mu_);
  catchUpOnlyAfterLoss_ = on;
}

observe::Identity liveSession::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void liveSession::closeOutput() {
  // The decoder writes into the stream; it goes first.
  decoder_.reset();
  out_.reset();
  tee_.reset();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

base::Status liveSession::openOutput() {
  const std::filesystem::path out(outPath_);
  if (out.has_parent_path()) {
    if (auto st = base::MakeDirs(out.parent_path(), 0700); !st) return st;
  }
  const int fd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", out, errno));
  ::fchmod(fd, 0600);
  out_fd_ = fd;
  tee_ = std::make_unique<lineTee>(fd, &tickBuf_);
  out_ = std::make_unique<std::ostream>(tee_.get());
  return base::Ok();
}

void liveSession::makeDecoder() {
  decoder_ = std::make_unique<observe::Decoder>(out_.get(), identity_.UID, identity_.AllianceID);
  decoder_->SetLoginIdentity(identity_);
}

void liveSession::resetOffsets() {
  for (auto& [key, conv] : convs_) conv.s2cAt = conv.pendingAt = 0;
  pendingLines_.clear();
  pendingImport_ = 0;
}

bool liveSession::catchUpDue(base::Time now) const {
  if (!pendingLines_.empty()) return false;
  if (lastCatchUp_.IsZero()) return true;
  const auto since = now.Sub(lastCatchUp_);
  if (since >= kCatchUpInterval && (liveLoss_ || !catchUpOnlyAfterLoss_)) return true;
  return stuckDecodeTicks_ >= kStuckTicksForCatchUp && since >= kStuckCatchUpMinGap;
}

base::Result<int64_t> liveSession::runCatchUp() {
  auto n = catchUpFromPcap();
  if (!n) {
    lastTickErr_ = sanitizeLiveErr(n.error());
    lastCatchUp_ = base::Now();
    return n;
  }
  stuckDecodeTicks_ = 0;
  return n;
}

TickResult liveSession::Tick() {
  std::lock_guard lock(mu_);
  lastTickAt_ = base::Now();
  TickResult result;
  auto fail = [&](const base::Error& err) {
    lastTickErr_ = sanitizeLiveErr(err);
    result.status = std::unexpected(err);
    return result;
  };

  bool deliveredPending = false;
  if (!pendingLines_.empty()) {
    auto n = persist(pendingLines_);
    if (!n) return fail(n.error());
    commitPendingOffsets();
    pendingLines_.clear();
    pendingImport_ = 0;
    importedTotal_ += *n;
    result.imported += *n;
    lastTickErr_.clear();
    deliveredPending = true;
  }

  auto packets = tail_.ReadNew(rawPath_);
  if (!packets) return fail(packets.error());
  packetsSeen_ += int64_t(packets->size());
  for (const pcap::Packet& p : *packets) ingestPacket(p);
  const bool newPackets = !packets->empty();

  if (!decoder_) {
    if (auto st = ensureDecoder(); !st) {
      lastTickErr_ = sanitizeLiveErr(st.error());
      if (waitingIdentity_) return result;
      result.status = std::move(st);
      return result;
    }
  }

  if (newPackets || !started_ || deliveredPending || !tickBuf_.empty()) {
    auto decodeAll = [&]() -> base::Result<int64_t> {
      tickBuf_.clear();
      int64_t frames = 0;
      for (auto& [key, conv] : convs_) {
        auto [n, st] = decodeConv(conv);
        frames += n;
        if (!st) return std::unexpected(st.error());
      }
      return frames;
    };
    auto frames = decodeAll();
    if (!frames) return fail(frames.error());

    if (!allianceRescanDone_) {
      std::string id(observe::trimSpace(decoder_->Identity().AllianceID));
      if (id.empty()) id = std::string(observe::trimSpace(identity_.AllianceID));
      if (looksLikeGameAllianceID(id)) {
        if (auto st = rescanWithAlliance(id); !st) return fail(st.error());
        frames = decodeAll();
        if (!frames) return fail(frames.error());
      }
    }

    bool undecoded = false;
    for (const auto& [key, conv] : convs_) {
      if (conv.plain() && int64_t(conv.s2c.Bytes().size()) - conv.s2cAt > kStuckUndecodedBytes) undecoded = true;
    }
    if (*frames == 0 && (newPackets || undecoded)) {
      ++stuckDecodeTicks_;
    } else if (*frames > 0) {
      stuckDecodeTicks_ = 0;
    }
    decodedFrames_ += *frames;
    started_ = true;
    waitingIdentity_ = false;

    const bool due = catchUpDue(base::Now());
    if (*frames > 0 || !tickBuf_.empty()) {
      std::string lines = tickBuf_;
      auto n = persist(lines);
      if (!n) {
        liveLoss_ = true;
        const bool capped = capPendingLines(lines);
        pendingLines_ = std::move(lines);
        pendingImport_ = countPendingLines(pendingLines_, capped);
        result.status = std::unexpected(n.error());
        lastTickErr_ = capped ? "live import failed; pending buffer capped at 8MiB — STOP runs catch-up recovery"
                              : sanitizeLiveErr(n.error());
        return result;
      }
      commitPendingOffsets();
      importedTotal_ += *n;
      result.imported += *n;
    } else {
      // Frames that were read but did not decode produced no lines, so nothing waits for an
      // import: commit them, or the conversation would never be decoded live again.
      commitPendingOffsets();
    }
    if (due) {
      auto n = runCatchUp();
      if (!n) {
        result.status = std::unexpected(n.error());
        return result;
      }
      result.imported += *n;
    }
    lastTickErr_.clear();
    return result;
  }

  if (pendingLines_.empty() &&
      (lastCatchUp_.IsZero() ||
       (base::Now().Sub(lastCatchUp_) >= kCatchUpInterval && (liveLoss_ || !catchUpOnlyAfterLoss_)))) {
    auto n = catchUpFromPcap();
    if (!n) return fail(n.error());
    result.imported += *n;
  }
  return result;
}

void liveSession::ingestPacket(const pcap::Packet& packet) {
  pcap::Endpoint a = packet.Src(), b = packet.Dst();
  if (b < a) std::swap(a, b);
  auto [it, created] = convs_.try_emplace(convKey(a, b));
  liveConv& conv = it->second;
  if (created) {
    conv.A = a;
    conv.B = b;
    // Once the decoder exists only server streams matter; a connection opened later (a
    // reconnect) must not grow a client stream nobody reads.
    conv.skipC2S = decoder_ != nullptr;
  }
  ++conv.pkts;
  if (conv.clientOK) {
    offerLivePacket(conv, packet);
    return;
  }
  if (conv.early.size() >= kMaxEarlyPackets) {
    conv.early.pop_front();
    liveLoss_ = true;
  }
  conv.early.push_back(packet);
  if (packet.SYN && !packet.ACK) {
    conv.client = packet.SrcIP;
    conv.clientOK = true;
  } else if (conv.early.size() >= 2) {
    pcap::Conversation c;
    c.A = conv.A;
    c.B = conv.B;
    c.Packets.assign(conv.early.begin(), conv.early.end());
    if (auto client = c.Client(); client && client->IsValid()) {
      conv.client = *client;
      conv.clientOK = true;
    }
  }
  if (conv.clientOK) {
    for (const pcap::Packet& p : conv.early) offerLivePacket(conv, p);
    conv.early.clear();
  }
}

void liveSession::offerLivePacket(liveConv& conv, const pcap::Packet& packet) {
  if (packet.Payload.empty()) return;
  if (!conv.tlsKnown && packet.Payload.size() >= 3) {
    conv.isTLS = packet.Payload[0] == 0x16 && packet.Payload[1] == 0x03;
    conv.tlsKnown = true;
  }
  if (conv.isTLS) return;
  if (packet.SrcIP == conv.client) {
    if (!conv.skipC2S) conv.c2s.Offer(packet.Seq, packet.Payload);
  } else {
    conv.s2c.Offer(packet.Seq, packet.Payload);
  }
}

base::Status liveSession::ensureDecoder() {
  waitingIdentity_ = false;  // it describes the last attempt only
  std::optional<observe::Identity> found;
  for (const auto& [key, conv] : convs_) {
    if (!conv.plain()) continue;
    if (auto id = decodeLoginIdentity(conv.c2s.Bytes())) found = id;
  }
  if (!uid_.empty()) {
    if (found && found->UID != uid_) {
      return base::Failf("refusing capture for UID {}; allowed disposable UID is {}", found->UID, uid_);
    }
    if (!found) {
      waitingIdentity_ = true;
      return base::Fail("waiting for observed login identity in this capture session");
    }
  } else if (!found) {
    return base::Fail("waiting for observed login identity; no game UID was enrolled");
  }
  observe::Identity id = *found;

  (void)storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    auto stored = store.GetIdentity(base::Context::Background());
    if (stored && !stored->UID.empty() && stored->UID == id.UID) id = mergeIdentity(*stored, id);
    return base::Ok();
  });
  if (id.AllianceAbbr.empty()) id.AllianceAbbr = tag_;

  {
    observe::Decoder probe(nullptr, id.UID, id.AllianceID);
    probe.SetLoginIdentity(id);
    for (const auto& [key, conv] : convs_) {
      if (conv.plain()) decodeIncomingFrom(conv.s2c.Bytes(), 0, probe);
    }
    id = mergeIdentity(id, probe.Identity());
  }
  if (id.AllianceID.empty() && looksLikeGameAllianceID(enrolledAllianceID_)) {
    id.AllianceID = observe::lowerASCII(enrolledAllianceID_);
  }

  closeOutput();
  if (auto st = openOutput(); !st) return st;
  identity_ = id;
  tickBuf_.clear();
  makeDecoder();
  if (looksLikeGameAllianceID(identity_.AllianceID)) allianceRescanDone_ = true;

  resetOffsets();
  lastCatchUp_ = base::Time();
  for (auto& [key, conv] : convs_) {
    conv.skipC2S = true;
    conv.c2s = tcpStream();
  }
  return base::Ok();
}

base::Status liveSession::rescanWithAlliance(std::string_view raw_id) {
  const std::string id = observe::lowerASCII(observe::trimSpace(raw_id));
  if (!looksLikeGameAllianceID(id)) return base::Ok();
  allianceRescanDone_ = true;
  identity_.AllianceID = id;
  closeOutput();
  tickBuf_.clear();
  if (auto st = openOutput(); !st) return st;
  makeDecoder();
  resetOffsets();
  return base::Ok();
}

std::pair<int64_t, base::Status> liveSession::decodeConv(liveConv& conv) {
  if (!conv.plain()) return {0, base::Ok()};
  const int64_t held = int64_t(conv.s2c.Bytes().size());
  if (held < conv.s2cAt) conv.s2cAt = conv.pendingAt = 0;
  int64_t frames = 0;
  if (conv.s2cAt >= conv.pendingAt) {
    int64_t undecodable = 0;
    auto [end, count] = decodeIncomingFrom(conv.s2c.Bytes(), conv.s2cAt, *decoder_, &undecodable);
    conv.pendingAt = end;
    frames = count;
    if (undecodable > 0) liveLoss_ = true;
  }
  if (conv.s2c.dropped() != conv.droppedSeen) {
    conv.droppedSeen = conv.s2c.dropped();
    liveLoss_ = true;
  }
  const observe::Identity candidate = mergeIdentity(identity_, decoder_->Identity());
  if (!server_.empty() && !candidate.Server.empty() && candidate.Server != server_) {
    return {frames, base::Failf("refusing capture for server {}; enrolled observer server is {}", candidate.Server,
                                server_)};
  }
  if (!tag_.empty() && !candidate.AllianceAbbr.empty() && !observe::SameAllianceTag(candidate.AllianceAbbr, tag_)) {
    return {frames, base::Failf("refusing capture for alliance {}; enrolled observer alliance is {}",
                                candidate.AllianceAbbr, tag_)};
  }
  identity_ = candidate;
  decoder_->SetLoginIdentity(candidate);
  return {frames, base::Ok()};
}

void liveSession::commitPendingOffsets() {
  for (auto& [key, conv] : convs_) {
    conv.s2cAt = std::max(conv.s2cAt, conv.pendingAt);
    if (conv.s2cAt > 0) {
      conv.s2c.TrimFront(conv.s2cAt);
      conv.s2cAt = conv.pendingAt = 0;
    }
  }
}

base::Result<int64_t> liveSession::persist(const std::string& lines) {
  if (!decoder_) return 0;
  const observe::Identity id = mergeIdentity(identity_, decoder_->Identity());
  ++bookkeepingTicks_;
  const base::Time now = base::Now();
  const bool bookkeeping = lastBookkeeping_.IsZero() || now.Sub(lastBookkeeping_) >= kBookkeepingInterval ||
                           bookkeepingTicks_ % kBookkeepingEveryNthPass == 0;
  int64_t added = 0;
  const base::Context ctx = base::Context::Background();
  auto st = storage::WithStore(database_, [&](storage::Store& store) -> base::Status {
    if (auto s = store.SetIdentity(ctx, id); !s) return base::WrapFail("save observer identity", s.error());
    if (!lines.empty()) {
      storage::ImportResult r = store.ImportJSONLBytes(ctx, lines, outPath_, rawDecoded_, jsonlExport_);
      added = r.added;
      if (!r.status) return base::WrapFail("save observations", r.status.error());
    }
    if (const observe::VSDayMap days = decoder_->VSDays(); !days.empty()) (void)saveVSOn(store, days);
    saveLiveBoards(store, *decoder_, bookkeeping);
    if (bookkeeping) lastBookkeeping_ = now;
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return added;
}

}  // namespace ostvald::capture

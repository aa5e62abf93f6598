#include "capture/live_catchup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "capture/data_paths.h"
#include "capture/identity_probe.h"
#include "capture/live_session.h"
#include "capture/replay.h"
#include "observe/decoder.h"
#include "observe/formation.h"
#include "pcap/capture_file.h"
#include "pcap/conversation.h"
#include "storage/bookkeeping.h"
#include "storage/store.h"

namespace ostvald::capture {
namespace {

base::Status WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) {
    if (auto st = base::MakeDirs(path.parent_path(), 0700); !st) return st;
  }
  return base::WriteFile(path, data, 0600);
}

}  // namespace

std::string VsBoardSig(const observe::VSDayMap& days) {
  std::string sig;
  for (const auto& [day, snap] : days) {
    std::vector<const observe::VSRow*> rows;
    for (const auto& r : snap.rows) rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->uid < b->uid; });
    sig += fmt::format("{}:", day);
    for (const auto* r : rows) sig += fmt::format("{}={};", r->uid, r->score);
    sig += '|';
  }
  return sig;
}

PcapObservations DecodePcapObservations(const std::string& path, const std::string& uid,
                                        const std::string& alliance, const std::string& expected_server,
                                        const std::string& expected_tag) {
  PcapObservations res;
  auto fail = [&](base::Error err) {
    res.status = std::unexpected(std::move(err));
    return std::move(res);
  };
  auto file = pcap::CaptureFile::Open(path);
  if (!file) return fail(file.error());
  auto packets = pcap::Parse(file->bytes());
  if (!packets) return fail(packets.error());

  struct PlainConv {
    pcap::Streams streams;
  };
  std::vector<PlainConv> plain;
  std::optional<observe::Identity> found;
  for (const pcap::Conversation& conv : pcap::Conversations(*packets)) {
    if (conv.tls) continue;
    auto client = conv.Client();
    if (!client) continue;
    PlainConv pc{conv.Reassemble(*client)};
    if (auto id = DecodeLoginIdentity(pc.streams.client_to_server)) found = id;
    plain.push_back(std::move(pc));
  }

  if (!uid.empty() && found && found->uid != uid) {
    res.identity = *found;
    return fail(base::Error(fmt::format("refusing capture for UID {}; allowed disposable UID is {}", found->uid, uid)));
  }
  if (!found) {
    return fail(base::Error(uid.empty() ? "waiting for observed login identity; no game UID was enrolled"
                                        : "waiting for observed login identity"));
  }
  res.identity = *found;

  {
    observe::Decoder probe(nullptr, res.identity.uid, alliance.empty() ? res.identity.alliance_id : alliance);
    probe.SetLoginIdentity(res.identity);
    for (const PlainConv& pc : plain) DecodeIncomingFrom(pc.streams.server_to_client, 0, probe);
    res.identity = MergeIdentity(res.identity, probe.Identity());
  }
  const observe::Identity& id = res.identity;
  if (!expected_server.empty() && !id.server.empty() && id.server != expected_server) {
    return fail(base::Error(
        fmt::format("refusing capture for server {}; enrolled observer server is {}", id.server, expected_server)));
  }
  if (!expected_tag.empty() && !id.alliance_abbr.empty() && !observe::SameAllianceTag(id.alliance_abbr, expected_tag)) {
    return fail(base::Error(fmt::format("refusing capture for alliance {}; enrolled observer alliance is {}",
                                        id.alliance_abbr, expected_tag)));
  }

  std::ostringstream buf;
  observe::Decoder decoder(&buf, id.uid, id.alliance_id);
  decoder.SetLoginIdentity(id);
  for (const PlainConv& pc : plain) res.frames += DecodeIncomingFrom(pc.streams.server_to_client, 0, decoder).second;
  res.identity = MergeIdentity(res.identity, decoder.Identity());
  res.lines = std::move(buf).str();
  res.vs_days = decoder.VSDays();
  return res;
}

base::Result<int64_t> LiveSession::CatchUpFromPcap() {
  std::error_code ec;
  if (raw_path_.empty() || uid_.empty() || std::filesystem::file_size(raw_path_, ec) < 24 || ec) {
    last_catch_up_ = base::Now();
    return 0;
  }
  std::string alliance = identity_.alliance_id;
  if (alliance.empty() && decoder_) alliance = decoder_->Identity().alliance_id;
  if (alliance.empty() && LooksLikeGameAllianceID(enrolled_alliance_id_)) alliance = enrolled_alliance_id_;

  PcapObservations got = DecodePcapObservations(raw_path_, uid_, alliance, server_, tag_);
  if (!got.status) {
    last_catch_up_ = base::Now();
    if (waiting_identity_ || got.status.error().text().find("waiting for observed login") != std::string::npos) {
      return 0;
    }
    return std::unexpected(got.status.error());
  }
  identity_ = MergeIdentity(identity_, got.identity);
  if (decoder_) decoder_->SetLoginIdentity(identity_);

  base::Result<int64_t> result = 0;
  if (got.frames <= catch_up_frames_) {
    last_catch_up_ = base::Now();
    if (!got.lines.empty()) stuck_decode_ticks_ = 0;
  } else {
    decoded_frames_ += got.frames - catch_up_frames_;
    catch_up_frames_ = got.frames;
    if (!got.lines.empty()) {
      auto n = Persist(got.lines);
      if (!n) return std::unexpected(n.error());
      imported_total_ += *n;
      last_catch_up_ = base::Now();
      stuck_decode_ticks_ = 0;
      result = *n;
    } else {
      last_catch_up_ = base::Now();
    }
  }
  if (auto st = SaveVS(got.vs_days); !st) return std::unexpected(st.error());
  // Whatever the live pass had lost up to now was in this decode of the whole file.
  live_loss_ = false;
  return result;
}

base::Status LiveSession::SaveVSOn(storage::Store& store, const observe::VSDayMap& days) {
  const std::string sig = VsBoardSig(days);
  if (sig.empty() || sig == vs_sig_) return base::Ok();
  const base::Context ctx = base::Context::Background();
  if (auto st = storage::SaveVSDays(store, ctx, days); !st) return st;
  vs_sig_ = sig;
  return base::Ok();
}

base::Status LiveSession::SaveVS(const observe::VSDayMap& days) {
  const std::string sig = VsBoardSig(days);
  if (sig.empty() || sig == vs_sig_) return base::Ok();
  return storage::WithStore(database_, [&](storage::Store& store) { return SaveVSOn(store, days); });
}

base::Status FinalizeCapture(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expected_server,
                             const std::string& expected_tag, const std::string& database) {
  PcapObservations got = DecodePcapObservations(raw, uid, alliance, expected_server, expected_tag);
  if (!got.status) {
    // The replay either decodes and stores everything itself or gives the precise refusal
    // or missing-login explanation.
    return Replay({.in = raw, .out = out, .uid = uid, .alliance = alliance, .expected_server = expected_server,
                   .expected_alliance_tag = expected_tag},
                  std::cout);
  }
  if (auto st = WritePrivateFile(out, got.lines); !st) return st;
  const DataPaths paths = DataPathsForOutput(out);
  const std::filesystem::path db = database.empty() ? paths.database : std::filesystem::path(database);
  const base::Context ctx = base::Context::Background();
  return storage::WithStore(db, [&](storage::Store& store) -> base::Status {
    if (auto st = store.SetIdentity(ctx, got.identity); !st) return st;
    storage::ImportResult r = store.ImportJSONLBytes(ctx, got.lines, out, paths.raw_decoded, paths.export_path);
    if (!r.status) return r.status;
    if (!got.vs_days.empty()) return storage::SaveVSDays(store, ctx, got.vs_days);
    return base::Ok();
  });
}

}  // namespace ostvald::capture

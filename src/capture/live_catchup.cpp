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

base::Status writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) {
    if (auto st = base::MakeDirs(path.parent_path(), 0700); !st) return st;
  }
  return base::WriteFile(path, data, 0600);
}

}  // namespace

std::string vsBoardSig(const observe::VSDayMap& days) {
  std::string sig;
  for (const auto& [day, snap] : days) {
    std::vector<const observe::VSRow*> rows;
    for (const auto& r : snap.Rows) rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->UID < b->UID; });
    sig += fmt::format("{}:", day);
    for (const auto* r : rows) sig += fmt::format("{}={};", r->UID, r->Score);
    sig += '|';
  }
  return sig;
}

PcapObservations decodePcapObservations(const std::string& path, const std::string& uid,
                                        const std::string& alliance, const std::string& expectedServer,
                                        const std::string& expectedTag) {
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
    if (conv.TLS) continue;
    auto client = conv.Client();
    if (!client) continue;
    PlainConv pc{conv.Reassemble(*client)};
    if (auto id = decodeLoginIdentity(pc.streams.client_to_server)) found = id;
    plain.push_back(std::move(pc));
  }

  if (!uid.empty() && found && found->UID != uid) {
    res.identity = *found;
    return fail(base::Error(fmt::format("refusing capture for UID {}; allowed disposable UID is {}", found->UID, uid)));
  }
  if (!found) {
    return fail(base::Error(uid.empty() ? "waiting for observed login identity; no game UID was enrolled"
                                        : "waiting for observed login identity"));
  }
  res.identity = *found;

  {
    observe::Decoder probe(nullptr, res.identity.UID, alliance.empty() ? res.identity.AllianceID : alliance);
    probe.SetLoginIdentity(res.identity);
    for (const PlainConv& pc : plain) decodeIncomingFrom(pc.streams.server_to_client, 0, probe);
    res.identity = mergeIdentity(res.identity, probe.Identity());
  }
  const observe::Identity& id = res.identity;
  if (!expectedServer.empty() && !id.Server.empty() && id.Server != expectedServer) {
    return fail(base::Error(
        fmt::format("refusing capture for server {}; enrolled observer server is {}", id.Server, expectedServer)));
  }
  if (!expectedTag.empty() && !id.AllianceAbbr.empty() && !observe::SameAllianceTag(id.AllianceAbbr, expectedTag)) {
    return fail(base::Error(fmt::format("refusing capture for alliance {}; enrolled observer alliance is {}",
                                        id.AllianceAbbr, expectedTag)));
  }

  std::ostringstream buf;
  observe::Decoder decoder(&buf, id.UID, id.AllianceID);
  decoder.SetLoginIdentity(id);
  for (const PlainConv& pc : plain) res.frames += decodeIncomingFrom(pc.streams.server_to_client, 0, decoder).second;
  res.identity = mergeIdentity(res.identity, decoder.Identity());
  res.lines = std::move(buf).str();
  res.vsDays = decoder.VSDays();
  return res;
}

base::Result<int64_t> liveSession::catchUpFromPcap() {
  std::error_code ec;
  if (rawPath_.empty() || uid_.empty() || std::filesystem::file_size(rawPath_, ec) < 24 || ec) {
    lastCatchUp_ = base::Now();
    return 0;
  }
  std::string alliance = identity_.AllianceID;
  if (alliance.empty() && decoder_) alliance = decoder_->Identity().AllianceID;
  if (alliance.empty() && looksLikeGameAllianceID(enrolledAllianceID_)) alliance = enrolledAllianceID_;

  PcapObservations got = decodePcapObservations(rawPath_, uid_, alliance, server_, tag_);
  if (!got.status) {
    lastCatchUp_ = base::Now();
    if (waitingIdentity_ || got.status.error().text().find("waiting for observed login") != std::string::npos) {
      return 0;
    }
    return std::unexpected(got.status.error());
  }
  identity_ = mergeIdentity(identity_, got.identity);
  if (decoder_) decoder_->SetLoginIdentity(identity_);

  base::Result<int64_t> result = 0;
  if (got.frames <= catchUpFrames_) {
    lastCatchUp_ = base::Now();
    if (!got.lines.empty()) stuckDecodeTicks_ = 0;
  } else {
    decodedFrames_ += got.frames - catchUpFrames_;
    catchUpFrames_ = got.frames;
    if (!got.lines.empty()) {
      auto n = persist(got.lines);
      if (!n) return std::unexpected(n.error());
      importedTotal_ += *n;
      lastCatchUp_ = base::Now();
      stuckDecodeTicks_ = 0;
      result = *n;
    } else {
      lastCatchUp_ = base::Now();
    }
  }
  if (auto st = saveVS(got.vsDays); !st) return std::unexpected(st.error());
  // Whatever the live pass had lost up to now was in this decode of the whole file.
  liveLoss_ = false;
  return result;
}

base::Status liveSession::saveVSOn(storage::Store& store, const observe::VSDayMap& days) {
  const std::string sig = vsBoardSig(days);
  if (sig.empty() || sig == vsSig_) return base::Ok();
  const base::Context ctx = base::Context::Background();
  if (auto st = storage::SaveVSDays(store, ctx, days); !st) return st;
  vsSig_ = sig;
  return base::Ok();
}

base::Status liveSession::saveVS(const observe::VSDayMap& days) {
  const std::string sig = vsBoardSig(days);
  if (sig.empty() || sig == vsSig_) return base::Ok();
  return storage::WithStore(database_, [&](storage::Store& store) { return saveVSOn(store, days); });
}

base::Status finalizeCapture(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expectedServer,
                             const std::string& expectedTag, const std::string& database) {
  PcapObservations got = decodePcapObservations(raw, uid, alliance, expectedServer, expectedTag);
  if (!got.status) {
    // The replay either decodes and stores everything itself or gives the precise refusal
    // or missing-login explanation.
    return replay({.in = raw, .out = out, .uid = uid, .alliance = alliance, .expected_server = expectedServer,
                   .expected_alliance_tag = expectedTag},
                  std::cout);
  }
  if (auto st = writePrivateFile(out, got.lines); !st) return st;
  const DataPaths paths = dataPathsForOutput(out);
  const std::filesystem::path db = database.empty() ? paths.database : std::filesystem::path(database);
  const base::Context ctx = base::Context::Background();
  return storage::WithStore(db, [&](storage::Store& store) -> base::Status {
    if (auto st = store.SetIdentity(ctx, got.identity); !st) return st;
    storage::ImportResult r = store.ImportJSONLBytes(ctx, got.lines, out, paths.raw_decoded, paths.export_path);
    if (!r.status) return r.status;
    if (!got.vsDays.empty()) return storage::SaveVSDays(store, ctx, got.vsDays);
    return base::Ok();
  });
}

}  // namespace ostvald::capture

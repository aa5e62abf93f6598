// The steps the live session shares with the offline replay: the login search in a client
// stream, the identity merge and the data-root paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "observe/login.h"
#include "observe/observation.h"
#include "sfs/frame.h"
#include "sfs/object.h"

namespace ostvald::capture {

// The first login identity in a client-to-server byte stream.
inline std::optional<observe::Identity> decodeLoginIdentity(base::ByteView client_to_server) {
  sfs::MemorySource src(client_to_server);
  for (;;) {
    auto body = sfs::ReadPacket(src);
    if (!body) return std::nullopt;
    auto obj = sfs::DecodeObject(*body);
    if (!obj) continue;
    if (auto id = observe::LoginIdentity(*obj)) return id;
  }
}

// `base` with every non-empty field of `update` put in its place.
inline observe::Identity mergeIdentity(observe::Identity base, const observe::Identity& update) {
  if (!update.UID.empty()) base.UID = update.UID;
  if (!update.Name.empty()) base.Name = update.Name;
  if (!update.Server.empty()) base.Server = update.Server;
  if (!update.AllianceID.empty()) base.AllianceID = update.AllianceID;
  if (!update.AllianceName.empty()) base.AllianceName = update.AllianceName;
  if (!update.AllianceAbbr.empty()) base.AllianceAbbr = update.AllianceAbbr;
  return base;
}

struct DataPaths {
  std::filesystem::path root, database, discovery, raw_decoded, export_path;
};

// The data root is the directory of `out`, or its parent when that directory is named
// "observations" or "sessions".
inline DataPaths dataPathsForOutput(const std::filesystem::path& out) {
  std::filesystem::path root = out.parent_path();
  const std::string dir = root.filename().string();
  if (dir == "observations" || dir == "sessions") root = root.parent_path();
  if (root.empty()) root = ".";
  return {root, root / "observer.db", root / "discovery", root / "raw-decoded",
          root / "observations" / "observations.jsonl"};
}

}  // namespace ostvald::capture

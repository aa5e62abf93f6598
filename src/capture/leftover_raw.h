// Raw captures that a killed or crashed capture left behind. They hold the game client's
// login traffic, so they must not stay on disk, and they hold observations the store may
// not have yet, so they are decoded into the store first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace ostvald::capture {

struct LeftoverTarget {
  std::filesystem::path raw_dir;
  std::string out;  // the per-session JSONL of the finalisation
  std::string uid, alliance, expected_server, expected_alliance_tag;
};

// Finalises every "ostvald-*.pcap" in the raw directory (oldest first) and deletes it, also
// when its decoding failed. Returns the number finalised; the first error is reported through
// `logf` and the others still run. A missing directory is nothing to do.
int FinalizeLeftoverRaw(const LeftoverTarget& target, const std::function<void(const std::string&)>& logf);

}  // namespace ostvald::capture

// Where the offline paths keep their files, worked out from the per-session JSONL path.
#pragma once

#include <filesystem>

namespace ostvald::capture {

struct DataPaths {
  std::filesystem::path root;         // the data root
  std::filesystem::path database;     // root/observer.db
  std::filesystem::path discovery;    // root/discovery
  std::filesystem::path raw_decoded;  // root/raw-decoded
  std::filesystem::path export_path;  // root/observations/observations.jsonl
};

// The data root is the directory of `out`, or its parent when that directory is named
// "observations" or "sessions": data/sessions/latest.jsonl keeps its files under data.
DataPaths DataPathsForOutput(const std::filesystem::path& out);
// The files under a given data root.
DataPaths DataPathsUnder(const std::filesystem::path& root);

}  // namespace ostvald::capture

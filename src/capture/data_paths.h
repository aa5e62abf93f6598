// Where the offline paths keep their files, worked out from the per-session JSONL path.
#pragma once

#include <filesystem>

namespace ostvald::capture {

// The raw directory the capture paths give the store: none. A raw file per observation held
// exactly the JSON the observations table keeps in raw_json, nothing read it, and it was the
// largest part of a data root (one file per record) and a good part of an import's cost.
// The store still removes the files of earlier versions when it purges their rows.
inline const std::filesystem::path kNoRawCopies;

struct DataPaths {
  std::filesystem::path root;         // the data root
  std::filesystem::path database;     // root/observer.db
  std::filesystem::path discovery;    // root/discovery
  std::filesystem::path raw_decoded;  // root/raw-decoded: raw copies of earlier versions, see kNoRawCopies
  std::filesystem::path export_path;  // root/observations/observations.jsonl
};

// The data root is the directory of `out`, or its parent when that directory is named
// "observations" or "sessions": data/sessions/latest.jsonl keeps its files under data.
DataPaths DataPathsForOutput(const std::filesystem::path& out);
// The files under a given data root.
DataPaths DataPathsUnder(const std::filesystem::path& root);

}  // namespace ostvald::capture

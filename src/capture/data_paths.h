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

// Takes group and world rights away from the folders the program keeps under the root
// (observations, sessions, discovery, raw-decoded) and from everything in them, as they are
// made new: a root left open by an older version or by hand holds every observed player's
// formations. Only what this user owns is changed, links are not followed, and what cannot
// be changed is left as it is (the files written next are made private all the same). The
// root itself is the store's to narrow, with the database in it.
// Nothing to do where there are no permission bits (base::kHasPermissionBits).
void NarrowDataRoot(const DataPaths& paths);

}  // namespace ostvald::capture

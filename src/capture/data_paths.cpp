#include "capture/data_paths.h"

namespace ostvald::capture {

DataPaths DataPathsUnder(const std::filesystem::path& root) {
  DataPaths p;
  p.root = root;
  p.database = root / "observer.db";
  p.discovery = root / "discovery";
  p.raw_decoded = root / "raw-decoded";
  p.export_path = root / "observations" / "observations.jsonl";
  return p;
}

DataPaths DataPathsForOutput(const std::filesystem::path& out) {
  std::filesystem::path root = out.parent_path();
  const std::filesystem::path name = root.filename();
  if (name == "observations" || name == "sessions") root = root.parent_path();
  return DataPathsUnder(root);
}

}  // namespace ostvald::capture

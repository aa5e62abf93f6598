#include "capture/data_paths.h"

namespace ostvald::capture {

DataPaths dataPathsUnder(const std::filesystem::path& root) {
  DataPaths p;
  p.root = root;
  p.database = root / "observer.db";
  p.discovery = root / "discovery";
  p.raw_decoded = root / "raw-decoded";
  p.export_path = root / "observations" / "observations.jsonl";
  return p;
}

DataPaths dataPathsForOutput(const std::filesystem::path& out) {
  std::filesystem::path root = out.parent_path();
  const std::filesystem::path name = root.filename();
  if (name == "observations" || name == "sessions") root = root.parent_path();
  return dataPathsUnder(root);
}

}  // namespace ostvald::capture

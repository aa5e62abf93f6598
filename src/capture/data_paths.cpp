/*
 * Derives the data root and the paths under it from an output path, and closes the folders there
 * to other users. DataPathsForOutput finds the root and leaves the layout to DataPathsUnder;
 * NarrowDataRoot walks a finished DataPaths and hands each entry to Narrow.
 */
#include "capture/data_paths.h"

#include <system_error>

#include "base/sys_file.h"

namespace ostvald::capture {

namespace fs = std::filesystem;

namespace {

// The entry itself, not what a link points to: only folders and regular files of this user.
void Narrow(const fs::path& path) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(link)) return;
  if (!fs::is_directory(link) && !fs::is_regular_file(link)) return;
  const auto st = base::StatPath(path);
  // An entry without group or world bits is left alone; otherwise 0755 becomes 0700 and 0644
  // becomes 0600.
  if (!st || !st->owned_by_user || (st->permissions & 077) == 0) return;
  (void)base::ChmodPath(path, st->permissions & 07700);
}

}  // namespace

void NarrowDataRoot(const DataPaths& paths) {
  if constexpr (!base::kHasPermissionBits) return;
  for (const fs::path& dir : {paths.export_path.parent_path(), paths.root / "sessions", paths.discovery, paths.raw_decoded}) {
    std::error_code ec;
    // A missing folder or a link in its place is skipped, and the walk goes on with the next.
    if (fs::is_symlink(fs::symlink_status(dir, ec)) || !fs::is_directory(dir, ec)) continue;
    Narrow(dir);
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      Narrow(it->path());
  }
}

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
  // Goes up one level at most: data/sessions/latest.jsonl gives data, but data/other/latest.jsonl
  // gives data/other.
  if (name == "observations" || name == "sessions") root = root.parent_path();
  return DataPathsUnder(root);
}

}  // namespace ostvald::capture

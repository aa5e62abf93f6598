#include "capture/import.h"

#include "base/context.h"
#include "base/files.h"
#include "capture/data_paths.h"
#include "capture/identity_probe.h"
#include "capture/progress.h"
#include "observe/observation.h"
#include "storage/store.h"
#include "base/text.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace ostvald::capture {

base::Status ImportDecodedJSONL(const std::string& in, const std::string& data_dir, const std::string& allowed_uid,
                                std::ostream& out, std::FILE* progress_out) {
  if (in.empty()) return base::Fail("-in is required");
  auto data = base::ReadRegularFile(in);
  if (!data) return std::unexpected(std::move(data.error()));

  // Who the file belongs to: the allowed account's name from its own records, the alliance
  // from confirmed records; later records win.
  observe::Identity identity;
  identity.uid = allowed_uid;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto record = observe::ParseObservationLine(line);
    if (!record) continue;
    if (record->owner_uid == allowed_uid && !record->owner_name.empty()) identity.name = record->owner_name;
    if (record->alliance_confirmed) {
      if (!record->alliance_id.empty()) identity.alliance_id = record->alliance_id;
      if (!record->alliance_name.empty()) identity.alliance_name = record->alliance_name;
      if (!record->alliance_abbr.empty()) identity.alliance_abbr = record->alliance_abbr;
    }
  }
  if (identity.name.empty()) return base::Failf("refusing import: disposable UID {} was not found", allowed_uid);

  const DataPaths paths = DataPathsUnder(data_dir);
  const base::Context ctx = base::Context::Background();
  int64_t added = 0;
  std::optional<ProgressLine> progress;
  if (progress_out != nullptr) progress.emplace(progress_out);
  auto report = [&](int64_t saved, int64_t added_so_far) {
    progress->Update([&] {
      const double seconds = std::chrono::duration<double>(progress->Elapsed()).count();
      return fmt::format("{} lines imported, {} new, {:.0f} lines/s", saved, added_so_far,
                         seconds > 0 ? double(saved) / seconds : 0.0);
    });
  };
  auto s = storage::WithStore(paths.database, [&](storage::Store& store) -> base::Status {
    // The file's identity completes the stored one (a JSONL file carries no server, so the
    // server the replay stored stays), and a store that belongs to another account takes
    // none of this file's rows.
    auto stored = store.GetIdentity(ctx);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!stored->uid.empty() && stored->uid != identity.uid)
      return base::Failf("refusing import for UID {}; the local database {} belongs to UID {}", identity.uid,
                         paths.database.string(), stored->uid);
    if (auto st = store.SetIdentity(ctx, MergeIdentity(*stored, identity)); !st) return st;
    storage::ImportResult imported = store.ImportJSONLBytes(ctx, *data, in, kNoRawCopies, paths.export_path,
                                                            progress ? storage::ImportProgress(report)
                                                                     : storage::ImportProgress());
    added = imported.added;
    return imported.status;
  });
  if (progress) progress->Finish();
  if (!s) return s;
  out << "Imported " << added << " new own-alliance observations into " << paths.database.string() << "\n";
  return base::Ok();
}

}  // namespace ostvald::capture

#include "capture/import.h"

#include "base/context.h"
#include "base/files.h"
#include "capture/data_paths.h"
#include "observe/observation.h"
#include "storage/store.h"

namespace ostvald::capture {
namespace {

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Status importDecodedJSONL(const std::string& in, const std::string& data_dir, const std::string& allowed_uid,
                                std::ostream& out) {
  if (in.empty()) return base::Fail("-in is required");
  auto data = base::ReadFile(in);
  if (!data) return std::unexpected(std::move(data.error()));

  // Who the file belongs to: the allowed account's name from its own records, the alliance
  // from confirmed records; later records win.
  observe::Identity identity;
  identity.UID = allowed_uid;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto record = observe::ParseObservationLine(line);
    if (!record) continue;
    if (record->OwnerUID == allowed_uid && !record->OwnerName.empty()) identity.Name = record->OwnerName;
    if (record->AllianceConfirmed) {
      if (!record->AllianceID.empty()) identity.AllianceID = record->AllianceID;
      if (!record->AllianceName.empty()) identity.AllianceName = record->AllianceName;
      if (!record->AllianceAbbr.empty()) identity.AllianceAbbr = record->AllianceAbbr;
    }
  }
  if (identity.Name.empty()) return base::Failf("refusing import: disposable UID {} was not found", allowed_uid);

  const DataPaths paths = dataPathsUnder(data_dir);
  const base::Context ctx = base::Context::Background();
  int64_t added = 0;
  auto s = storage::WithStore(paths.database, [&](storage::Store& store) -> base::Status {
    if (auto st = store.SetIdentity(ctx, identity); !st) return st;
    storage::ImportResult imported = store.ImportJSONLBytes(ctx, *data, in, paths.raw_decoded, paths.export_path);
    added = imported.added;
    return imported.status;
  });
  if (!s) return s;
  out << "Imported " << added << " new own-alliance observations into " << paths.database.string() << "\n";
  return base::Ok();
}

}  // namespace ostvald::capture

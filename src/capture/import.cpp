#include "capture/import.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/sys_file.h"
#include "base/text.h"
#include "capture/data_paths.h"
#include "capture/identity_probe.h"
#include "capture/progress.h"
#include "observe/observation.h"
#include "storage/import_errors.h"
#include "storage/jsonl_reader.h"
#include "storage/store.h"

namespace ostvald::capture {

namespace {

// What reading the whole file first says about it.
struct FileSurvey {
  observe::Identity identity;  // the allowed account, as its own records give it
  int64_t lines = 0;           // observation lines
  // The alliances of the allowed account's own confirmed records.
  std::set<std::string> own_alliances;
  // Every other alliance of a confirmed record: where it first appears, and whose record it is.
  struct Sighting {
    int64_t line = 0;
    std::string uid;
  };
  std::map<std::string, Sighting> alliances;
};

// Opens `in` for reading if it is a regular file: a FIFO without a writer would hold the
// import, a device would never end.
base::Result<std::ifstream> OpenRegular(const std::string& in) {
  const int fd = base::OpenFdForReadNoWait(in);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", in, errno));
  const auto st = base::StatFd(fd);
  const int err = errno;
  base::CloseFd(fd);
  if (!st) return std::unexpected(base::ErrnoError("stat", in, err));
  if (auto refused = base::NotRegularFileError(in, st->kind)) return std::unexpected(std::move(*refused));
  std::ifstream file(in, std::ios::binary);
  if (!file) return std::unexpected(base::ErrnoError("open", in, errno));
  return file;
}

// Reads every line once, line by line with the import's bounded buffer, before anything is
// stored: a file holds its observer's lines and nothing else, and every line of it can be
// stored, or none of it is.
base::Result<FileSurvey> SurveyFile(std::istream& file, const std::string& in, const std::string& allowed_uid) {
  FileSurvey survey;
  survey.identity.uid = allowed_uid;
  storage::JsonlLineReader lines(file);
  int64_t line_number = 0;
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      if (survey.lines == 0)
        return base::Failf("refusing import: {} is not observation JSONL: line {}: {}", in, line_number + 1,
                           next.error().text());
      return base::Failf("refusing import: {}: line {}: {}; nothing was imported", in, line_number + 1,
                         next.error().text());
    }
    if (!*next) break;
    ++line_number;
    const std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto record = storage::ReadCheckedLine(line);
    if (!record) {
      const base::Error e = storage::DecodeLineError(line_number, record.error());
      // A file whose first line is no observation is not such a file at all (random bytes,
      // a capture, another kind of JSON).
      if (survey.lines == 0) return base::Failf("refusing import: {} is not observation JSONL: {}", in, e.text());
      return base::Failf("{}; nothing of {} was imported", e.text(), in);
    }
    ++survey.lines;
    if (record->owner_uid == allowed_uid && !record->owner_name.empty()) survey.identity.name = record->owner_name;
    if (!record->alliance_confirmed) continue;
    if (!record->alliance_id.empty()) {
      survey.identity.alliance_id = record->alliance_id;
      if (record->owner_uid == allowed_uid) survey.own_alliances.insert(record->alliance_id);
      survey.alliances.try_emplace(record->alliance_id, FileSurvey::Sighting{line_number, record->owner_uid});
    }
    if (!record->alliance_name.empty()) survey.identity.alliance_name = record->alliance_name;
    if (!record->alliance_abbr.empty()) survey.identity.alliance_abbr = record->alliance_abbr;
  }
  if (survey.lines == 0) return base::Failf("refusing import: {} holds no observation lines", in);
  if (survey.identity.name.empty())
    return base::Failf("refusing import: disposable UID {} was not found", allowed_uid);
  // Every record a decoder writes is of its observer's own alliance: a record of another
  // alliance is another account's session (or lines of one mixed in), whose rows, squads
  // and alliance would become this account's.
  for (const auto& [alliance, seen] : survey.alliances) {
    if (survey.own_alliances.contains(alliance)) continue;
    return base::Failf(
        "refusing import of lines of UID {} (alliance {}, line {}); allowed disposable UID is {} (alliance {}); "
        "nothing was imported",
        seen.uid.empty() ? "unknown" : seen.uid, alliance, seen.line, allowed_uid,
        fmt::join(survey.own_alliances, ", "));
  }
  // The identity's alliance is the account's own, whatever order the lines came in.
  if (survey.own_alliances.size() == 1) survey.identity.alliance_id = *survey.own_alliances.begin();
  return survey;
}

}  // namespace

base::Status ImportDecodedJsonl(const std::string& in, const std::string& data_dir, const std::string& allowed_uid,
                                std::ostream& out, std::FILE* progress_out) {
  if (in.empty()) return base::Fail("-in is required");
  auto file = OpenRegular(in);
  if (!file) return std::unexpected(std::move(file.error()));
  auto survey = SurveyFile(*file, in, allowed_uid);
  if (!survey) return std::unexpected(std::move(survey.error()));
  const observe::Identity& identity = survey->identity;
  // The same open file is read again for the import.
  file->clear();
  file->seekg(0);
  if (!*file) return std::unexpected(base::ErrnoError("rewind", in, errno));

  const DataPaths paths = DataPathsUnder(data_dir);
  NarrowDataRoot(paths);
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
    storage::ImportResult imported =
        store.ImportJsonlReader(ctx, *file, in, kNoRawCopies, paths.export_path,
                                progress ? storage::ImportProgress(report) : storage::ImportProgress());
    added = imported.added;
    return imported.status;
  });
  if (progress) progress->Finish();
  if (!s) return s;
  out << "Imported " << added << " new own-alliance observations into " << paths.database.string() << "\n";
  return base::Ok();
}

}  // namespace ostvald::capture

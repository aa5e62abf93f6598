#include "storage/export_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include "base/files.h"
#include "base/sys_file.h"
#include "base/text.h"
#include "observe/observation.h"
#include "storage/store.h"

namespace ostvald::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerKey = "export_in_sync";

// "<path>|<size>|<observations>": what the file and the store held when they last agreed.
base::Result<std::string> CurrentState(sqlite::Connection& db, const fs::path& export_path) {
  int64_t size = -1;
  if (const auto st = base::StatPath(export_path)) size = st->size;
  auto stmt = db.Prepare("SELECT COUNT(*) FROM observations");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  const int64_t count = *row ? stmt->Int(0) : 0;
  return fmt::format("{}|{}|{}", export_path.lexically_normal().string(), size, count);
}

base::Error ExportError(const fs::path& export_path, base::Error cause) {
  return base::Error::Wrap(fmt::format("bring export file {} in line with the store", export_path.string()), cause);
}

}  // namespace

base::Status NoteExportInSync(sqlite::Connection& db, const fs::path& export_path) {
  auto state = CurrentState(db, export_path);
  if (!state) return std::unexpected(state.error());
  auto stmt = db.Prepare(
      "INSERT INTO capture_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"
      " WHERE capture_meta.value IS NOT excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll(kMarkerKey, *state);
  return stmt->Exec();
}

base::Status SyncExportFile(sqlite::Connection& db, const fs::path& export_path) {
  auto state = CurrentState(db, export_path);
  if (!state) return std::unexpected(ExportError(export_path, state.error()));
  auto noted = sqlite::QueryText(db, "SELECT value FROM capture_meta WHERE key = ?", kMarkerKey);
  if (!noted) return std::unexpected(ExportError(export_path, noted.error()));
  if (noted->has_value() && **noted == *state) return {};

  std::unordered_set<std::string> stored;
  {
    auto stmt = db.Prepare("SELECT id FROM observations");
    if (!stmt) return std::unexpected(ExportError(export_path, stmt.error()));
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(ExportError(export_path, row.error()));
      if (!*row) break;
      stored.insert(stmt->Text(0));
    }
  }

  std::string content;
  if (auto data = base::ReadFile(export_path)) {
    content = std::move(*data);
  } else if (!data.error().Is(base::ErrorKind::kNotFound)) {
    return std::unexpected(ExportError(export_path, data.error()));
  }
  // The lines to keep: the first line of every stored observation. A second line of one
  // (the store fell behind the file: restored from its backup, or an import ran against an
  // older copy), a line of an observation the store no longer holds, and a line that is no
  // observation at all (a torn last line among them) make the file be written anew.
  // A torn last line (a write cut short) is never read: it is cut back to the end of the last
  // whole line, and its observation is written again whole from the store.
  const bool torn = !content.empty() && content.back() != '\n';
  const size_t whole = torn ? (content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1) : content.size();
  std::unordered_set<std::string> present;
  std::string kept;
  bool rewrite = false;
  std::string_view rest = std::string_view(content).substr(0, whole);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view raw_line = rest.substr(0, nl);
    const std::string_view line = base::TrimSpace(raw_line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto obs = observe::ParseObservationLine(line);
    if (!obs) {
      rewrite = true;
      continue;
    }
    std::string id = ObservationId(*obs);
    if (!stored.contains(id) || !present.insert(std::move(id)).second) {
      rewrite = true;
      continue;
    }
    kept.append(line);
    kept += '\n';
  }
  content.clear();
  content.shrink_to_fit();

  std::string missing;
  {
    auto stmt = db.Prepare("SELECT id, raw_json FROM observations ORDER BY observed_at, id");
    if (!stmt) return std::unexpected(ExportError(export_path, stmt.error()));
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(ExportError(export_path, row.error()));
      if (!*row) break;
      if (present.contains(stmt->Text(0))) continue;
      missing += stmt->Text(1);
      missing += '\n';
    }
  }
  if (rewrite) {
    // Written beside the file and put in its place, so a failure leaves the old file whole.
    kept += missing;
    if (auto st = base::WriteFileAtomic(export_path, kept, 0600); !st)
      return std::unexpected(ExportError(export_path, st.error()));
  } else {
    if (torn && base::TruncatePath(export_path, int64_t(whole)) != 0)
      return std::unexpected(ExportError(export_path, base::ErrnoError("truncate", export_path, errno)));
    kept.clear();
    kept.shrink_to_fit();
  }
  if (!rewrite && !missing.empty()) {
    if (export_path.has_parent_path())
      if (auto st = base::MakeDirs(export_path.parent_path(), 0700); !st)
        return std::unexpected(ExportError(export_path, st.error()));
    const int fd = base::OpenFd(export_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return std::unexpected(ExportError(export_path, base::ErrnoError("open", export_path, errno)));
    (void)base::ChmodFd(fd, 0600);
    const auto before = base::StatFd(fd);
    auto written = base::WriteAll(fd, missing, export_path);
    if (!written) {
      // Whatever part of it went out is cut again, so the file never ends inside a line.
      if (before) (void)base::TruncateFd(fd, before->size);
      base::CloseFd(fd);
      return std::unexpected(ExportError(export_path, written.error()));
    }
    if (base::CloseFd(fd) != 0) return std::unexpected(ExportError(export_path, base::ErrnoError("close", export_path, errno)));
  }
  if (auto st = NoteExportInSync(db, export_path); !st) return std::unexpected(ExportError(export_path, st.error()));
  return {};
}

}  // namespace ostvald::storage

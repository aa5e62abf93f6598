// Importing observation JSONL: every line is read back, completed, stored, and, when it was
// new, appended to the export file.
#include <cerrno>
#include <fstream>
#include <optional>
#include <span>
#include <spanstream>
#include <vector>

#include "base/files.h"
#include "base/handoff.h"
#include "base/text.h"
#include "storage/import.h"
#include "storage/import_errors.h"
#include "storage/jsonl_reader.h"
#include "storage/store.h"

namespace ostvald::storage {

namespace fs = std::filesystem;

namespace {

// One line made ready for saving, or the error that ends the import at this line.
struct PreparedLine {
  PreparedObservation ready;
  std::optional<base::Error> error;
};

PreparedLine FailedLine(base::Error error) {
  PreparedLine failed;
  failed.error = std::move(error);
  return failed;
}

// Reading, decoding, enriching and encoding the lines is half the work of an import and
// needs no database, so a second thread does it while this one saves. An error travels as
// the last item.
void PrepareLines(JsonlLineReader& lines, base::Handoff<PreparedLine>::Sink& sink) {
  int64_t line_number = 0;
  for (;;) {
    // Lines that arrived go out before the reader may wait on a pipe, so they are saved
    // (and committed) without waiting for more.
    if (lines.MayWait() && !sink.Flush()) return;
    auto next = lines.Next();
    if (!next) {
      sink.Push(FailedLine(next.error()));
      return;
    }
    if (!*next) return;
    ++line_number;
    const std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    // A value no observation can have would be stored as something else: the line is refused.
    auto obs = ReadCheckedLine(line);
    if (!obs) {
      sink.Push(FailedLine(DecodeLineError(line_number, obs.error())));
      return;
    }
    PreparedLine ready;
    ready.ready = PrepareObservation(std::move(*obs), line_number);
    if (!sink.Push(std::move(ready))) return;
  }
}

}  // namespace

ImportResult Store::ImportJsonlReader(const base::Context& ctx, std::istream& reader, const fs::path& source_path,
                                      const fs::path& raw_dir, const fs::path& export_path,
                                      const ImportProgress& progress) {
  Import import(*this, ctx, source_path, raw_dir, export_path, progress);
  if (auto st = import.Begin(); !st) return import.Stop(st.error());
  JsonlLineReader reader_lines(reader);
  base::Handoff<PreparedLine> lines([&](auto& sink) { PrepareLines(reader_lines, sink); });
  for (;;) {
    // Nothing stays uncommitted while the import waits for the reader.
    if (!lines.Ready())
      if (auto st = import.Commit(); !st) return import.Stop(st.error());
    std::vector<PreparedLine> chunk = lines.Next();
    if (chunk.empty()) break;
    for (PreparedLine& line : chunk) {
      if (line.error) return import.Stop(std::move(*line.error));
      if (auto st = import.Add(std::span(&line.ready, 1)); !st) return import.Stop(st.error());
    }
    lines.Recycle(std::move(chunk));
  }
  return import.Finish();
}

ImportResult Store::ImportJsonl(const base::Context& ctx, const fs::path& path, const fs::path& raw_dir,
                                const fs::path& export_path, const ImportProgress& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ImportResult r;
    r.status = std::unexpected(base::ErrnoError("open", path, errno));
    return r;
  }
  return ImportJsonlReader(ctx, in, path, raw_dir, export_path, progress);
}

ImportResult Store::ImportJsonlBytes(const base::Context& ctx, std::string_view data, const fs::path& source_path,
                                     const fs::path& raw_dir, const fs::path& export_path,
                                     const ImportProgress& progress) {
  if (base::TrimSpace(data).empty()) return {};
  std::ispanstream in(std::span<const char>(data.data(), data.size()));
  return ImportJsonlReader(ctx, in, source_path, raw_dir, export_path, progress);
}

}  // namespace ostvald::storage

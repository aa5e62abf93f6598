// Importing observation JSONL: every line is read back, completed, stored, and, when it was
// new, appended to the export file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>
#include <fstream>
#include <spanstream>

#include "base/files.h"
#include "base/handoff.h"
#include "observe/formation.h"
#include "storage/export_file.h"
#include "storage/import_errors.h"
#include "storage/jsonl_reader.h"
#include "storage/sqlite.h"
#include "storage/store.h"
#include "base/text.h"

namespace ostvald::storage {

using base::Status;

namespace fs = std::filesystem;

namespace {

// Appends new lines to the export file. It is opened on the first line and kept open for the
// import; every line is written with one write call, so a crash never leaves half a line.
class ExportAppender {
 public:
  explicit ExportAppender(fs::path path) : path_(std::move(path)) {}
  ExportAppender(const ExportAppender&) = delete;
  ExportAppender& operator=(const ExportAppender&) = delete;
  ~ExportAppender() { (void)Close(); }

  Status Append(std::string_view line) {
    if (fd_ < 0) {
      if (path_.has_parent_path()) {
        if (auto st = base::MakeDirs(path_.parent_path(), 0700); !st) return st;
      }
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) return std::unexpected(base::ErrnoError("open", path_, errno));
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return std::unexpected(base::ErrnoError("stat", path_, errno));
      size_ = st.st_size;
    }
    buf_.assign(line);
    buf_.push_back('\n');
    auto written = base::WriteAll(fd_, buf_, path_);
    // A write cut short (a full disk) is taken back: the file never ends inside a line.
    if (!written) {
      (void)::ftruncate(fd_, size_);
      return written;
    }
    size_ += off_t(buf_.size());
    return written;
  }

  Status Close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(base::ErrnoError("close", path_, errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  off_t size_ = 0;
  std::string buf_;
};

}  // namespace

namespace {

// Every observation is saved as its own unit (a savepoint: an observation that fails leaves
// nothing behind), but the units are committed in batches: a commit per observation costs a
// WAL sync and a dozen page writes, which made the import, not the decoding, the bulk of a
// replay. A batch ends after kBatchObservations saves or kBatchTime, whichever comes first,
// so other writers never wait long and a crash loses at most one batch, which importing the
// same file again restores. New lines reach the export file only after their batch committed.
constexpr int kBatchObservations = 1000;
constexpr auto kBatchTime = std::chrono::milliseconds(250);

class ImportBatch {
 public:
  explicit ImportBatch(sqlite::Connection& db) : db_(db) {}

  // Opens the batch's transaction if none is open.
  Status Enter() {
    if (tx_) return {};
    auto tx = sqlite::Transaction::Begin(db_);
    if (!tx) return std::unexpected(tx.error());
    tx_.emplace(std::move(*tx));
    started_ = std::chrono::steady_clock::now();
    saves_ = 0;
    return {};
  }

  bool Due() {
    ++saves_;
    return saves_ >= kBatchObservations || std::chrono::steady_clock::now() - started_ >= kBatchTime;
  }

  // Commits the open batch; on failure nothing of it is kept.
  Status Commit() {
    if (!tx_) return {};
    sqlite::Transaction tx = std::move(*tx_);
    tx_.reset();
    return tx.Commit();
  }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::Transaction> tx_;
  std::chrono::steady_clock::time_point started_;
  int saves_ = 0;
};

}  // namespace

namespace {

// One line made ready for saving: the observation, read back, enriched and encoded again (the
// normalised line), or the error that ends the import at this line.
struct PreparedLine {
  observe::Observation obs;
  std::string normalised;
  std::optional<base::Error> error;
  int64_t line_number = 0;
};

// Reading, decoding, enriching and encoding the lines is half the work of an import and
// needs no database, so a second thread does it while this one saves. An error travels as
// the last item.
void PrepareLines(JSONLLineReader& lines, base::Handoff<PreparedLine>::Sink& sink) {
  int64_t line_number = 0;
  for (;;) {
    // Lines that arrived go out before the reader may wait on a pipe, so they are saved
    // (and committed) without waiting for more.
    if (lines.MayWait() && !sink.Flush()) return;
    auto next = lines.Next();
    if (!next) {
      PreparedLine failed;
      failed.error = next.error();
      sink.Push(std::move(failed));
      return;
    }
    if (!*next) return;
    ++line_number;
    const std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto obs = observe::ParseObservationLine(line);
    // A number no field can hold would be stored as something else: the line is refused.
    if (obs)
      if (auto range = OutOfRangeNumber(line)) obs = std::unexpected(std::move(*range));
    if (!obs) {
      PreparedLine failed;
      failed.error = DecodeLineError(line_number, obs.error());
      sink.Push(std::move(failed));
      return;
    }
    // Enriching ends with the classification Save would apply, so the normalised line is
    // also the JSON that gets stored.
    observe::EnrichObservation(&*obs);
    PreparedLine ready;
    ready.line_number = line_number;
    ready.normalised = observe::ObservationJSON(*obs);
    ready.obs = std::move(*obs);
    if (!sink.Push(std::move(ready))) return;
  }
}

}  // namespace

ImportResult Store::ImportJSONLReader(const base::Context& ctx, std::istream& reader, const fs::path& source_path,
                                      const fs::path& raw_dir, const fs::path& export_path) {
  ImportResult result;
  const bool exporting = !export_path.empty() && !source_path.empty() &&
                         export_path.lexically_normal() != source_path.lexically_normal();
  ExportAppender exporter(export_path);
  ImportBatch batch(db_);
  int64_t batch_added = 0;
  std::vector<std::string> batch_exports;

  // Makes the batch durable, then counts and exports its new observations.
  auto commit = [&]() -> Status {
    auto committed = batch.Commit();
    const int64_t added = std::exchange(batch_added, 0);
    std::vector<std::string> lines = std::exchange(batch_exports, {});
    if (!committed) return committed;
    result.added += added;
    for (const std::string& line : lines)
      if (auto st = exporter.Append(line); !st) return st;
    if (!lines.empty()) return NoteExportInSync(db_, export_path);
    return {};
  };
  // Whatever stops the import keeps the observations saved before the stop. When even that
  // commit fails (a full disk, say), the count leaves them out and the first error is kept.
  auto stop = [&](base::Error e) {
    (void)commit();
    result.status = std::unexpected(std::move(e));
    return result;
  };
  auto fail = [&](base::Error e) {
    result.status = std::unexpected(std::move(e));
    return result;
  };

  // Lines a killed run committed but never exported come first; a torn last line goes.
  if (exporting)
    if (auto st = SyncExportFile(db_, export_path); !st) return fail(st.error());

  JSONLLineReader reader_lines(reader);
  base::Handoff<PreparedLine> lines([&](auto& sink) { PrepareLines(reader_lines, sink); });
  for (;;) {
    if (auto err = ctx.Err()) return stop(*err);
    // Nothing stays uncommitted while the import waits for its reader.
    if (!lines.Ready()) {
      if (auto st = commit(); !st) return fail(st.error());
    }
    std::vector<PreparedLine> chunk = lines.Next();
    if (chunk.empty()) break;
    for (PreparedLine& line : chunk) {
      if (line.error) return stop(std::move(*line.error));
      if (auto err = ctx.Err()) return stop(*err);
      if (auto st = batch.Enter(); !st) return stop(st.error());
      auto inserted = SaveClassified(line.obs, line.normalised, raw_dir);
      if (!inserted) return stop(SaveLineError(line.line_number, ObservationID(line.obs), inserted.error()));
      if (*inserted) {
        ++batch_added;
        if (exporting) batch_exports.push_back(std::move(line.normalised));
      }
      if (batch.Due()) {
        if (auto st = commit(); !st) return fail(st.error());
      }
    }
  }
  if (auto st = commit(); !st) return fail(st.error());
  if (auto st = exporter.Close(); !st) return stop(st.error());
  return result;
}

ImportResult Store::ImportJSONL(const base::Context& ctx, const fs::path& path, const fs::path& raw_dir,
                                const fs::path& export_path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ImportResult r;
    r.status = std::unexpected(base::ErrnoError("open", path, errno));
    return r;
  }
  return ImportJSONLReader(ctx, in, path, raw_dir, export_path);
}

ImportResult Store::ImportJSONLBytes(const base::Context& ctx, std::string_view data, const fs::path& source_path,
                                     const fs::path& raw_dir, const fs::path& export_path) {
  if (base::TrimSpace(data).empty()) return {};
  std::ispanstream in(std::span<const char>(data.data(), data.size()));
  return ImportJSONLReader(ctx, in, source_path, raw_dir, export_path);
}

}  // namespace ostvald::storage

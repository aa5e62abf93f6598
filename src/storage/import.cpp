#include "storage/import.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/sys_file.h"
#include "observe/formation.h"
#include "storage/export_file.h"
#include "storage/import_errors.h"
#include "storage/sqlite.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Status;

namespace fs = std::filesystem;

// The import's parts (a named namespace: they are fields of Import::Writer).
namespace import_parts {

// Appends new lines to the export file. It is opened on the first line and kept open for the
// import; every line is written with one write call, and a write cut short (a full disk) is
// taken back, so the file never ends inside a line.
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
      fd_ = base::OpenFd(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd_ < 0) return std::unexpected(base::ErrnoError("open", path_, errno));
      const auto st = base::StatFd(fd_);
      if (!st) return std::unexpected(base::ErrnoError("stat", path_, errno));
      size_ = st->size;
    }
    buf_.assign(line);
    buf_.push_back('\n');
    auto written = base::WriteAll(fd_, buf_, path_);
    if (!written) {
      (void)base::TruncateFd(fd_, size_);
      return written;
    }
    size_ += int64_t(buf_.size());
    return written;
  }

  Status Close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (base::CloseFd(fd) != 0) return std::unexpected(base::ErrnoError("close", path_, errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int64_t size_ = 0;  // the file's size after the last whole line written
  std::string buf_;
};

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

  // Opens the batch's transaction if none is open, and takes the change-log marks of its
  // rows over from the triggers that would write them row by row.
  Status Enter() {
    if (tx_) return {};
    auto tx = sqlite::Transaction::Begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto taken = TakeOverChangeMarks(db_);
    if (!taken) return std::unexpected(taken.error());
    tx_.emplace(std::move(*tx));
    marking_ = *taken;
    started_ = std::chrono::steady_clock::now();
    saves_ = 0;
    return {};
  }

  // Where the saves of the open batch put their change-log marks; null when the triggers
  // write them.
  ChangeMarks* marks() { return marking_ ? &marks_ : nullptr; }

  bool Due() {
    ++saves_;
    return saves_ >= kBatchObservations || std::chrono::steady_clock::now() - started_ >= kBatchTime;
  }

  // Writes the batch's marks and commits it; on failure nothing of it is kept.
  Status Commit() {
    if (!tx_) return {};
    sqlite::Transaction tx = std::move(*tx_);
    tx_.reset();
    const ChangeMarks marks = std::exchange(marks_, {});
    if (marking_)
      if (auto st = WriteChangeMarks(db_, marks); !st) return st;
    return tx.Commit();
  }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::Transaction> tx_;
  bool marking_ = false;
  ChangeMarks marks_;
  std::chrono::steady_clock::time_point started_;
  int saves_ = 0;
};

}  // namespace import_parts

using import_parts::ExportAppender;
using import_parts::ImportBatch;

PreparedObservation PrepareObservation(observe::Observation record, int64_t line_number) {
  observe::EnrichObservation(&record);
  PreparedObservation ready;
  ready.line_number = line_number;
  ready.json = observe::ObservationJson(record);
  ready.inputs = DeriveSaveInputs(record);
  ready.record = std::move(record);
  return ready;
}

class Import::Writer {
 public:
  Writer(Store& store, const base::Context& ctx, const fs::path& source_path, const fs::path& raw_dir,
         const fs::path& export_path, ImportProgress progress)
      : store_(store),
        ctx_(ctx),
        exporting_(!export_path.empty() && !source_path.empty() &&
                   export_path.lexically_normal() != source_path.lexically_normal()),
        raw_dir_(raw_dir),
        export_path_(export_path),
        exporter_(export_path),
        batch_(store.db()),
        progress_(std::move(progress)) {}

  Status Begin() {
    if (!exporting_) return {};
    return SyncExportFile(store_.db(), export_path_);
  }

  Status Add(PreparedObservation& ready) {
    if (auto err = ctx_.Err()) return std::unexpected(*err);
    if (auto st = batch_.Enter(); !st) return st;
    auto inserted = store_.SaveClassified(ready.record, ready.json, raw_dir_, ready.inputs, &peaks_, batch_.marks());
    if (!inserted) {
      if (ready.line_number > 0)
        return std::unexpected(SaveLineError(ready.line_number, ready.inputs.id, inserted.error()));
      return std::unexpected(SaveObservationError(ready.inputs.id, inserted.error()));
    }
    ++saved_;
    if (*inserted) {
      ++batch_added_;
      if (exporting_) batch_exports_.push_back(std::move(ready.json));
    }
    if (batch_.Due()) return Commit();
    return {};
  }

  // Makes the batch durable, then counts and exports its new observations.
  Status Commit() {
    auto committed = batch_.Commit();
    const int64_t added = std::exchange(batch_added_, 0);
    std::vector<std::string> lines = std::exchange(batch_exports_, {});
    if (!committed) return committed;
    result_.added += added;
    for (const std::string& line : lines)
      if (auto st = exporter_.Append(line); !st) return st;
    if (!lines.empty())
      if (auto st = NoteExportInSync(store_.db(), export_path_); !st) return st;
    if (progress_) progress_(saved_, result_.added);
    return {};
  }

  ImportResult Stop(base::Error e) {
    (void)Commit();
    result_.status = std::unexpected(std::move(e));
    return result_;
  }

  ImportResult Finish() {
    if (auto st = Commit(); !st) {
      result_.status = std::unexpected(std::move(st.error()));
      return result_;
    }
    if (auto st = exporter_.Close(); !st) return Stop(st.error());
    return result_;
  }

 private:
  Store& store_;
  base::Context ctx_;
  bool exporting_;
  fs::path raw_dir_;
  fs::path export_path_;
  ExportAppender exporter_;
  ImportBatch batch_;
  ImportProgress progress_;
  // The import's memory of the peaks it wrote.
  PeakHeroIds peaks_;
  int64_t batch_added_ = 0;
  int64_t saved_ = 0;
  std::vector<std::string> batch_exports_;
  ImportResult result_;
};

Import::Import(Store& store, const base::Context& ctx, const fs::path& source_path, const fs::path& raw_dir,
               const fs::path& export_path, ImportProgress progress)
    : writer_(std::make_unique<Writer>(store, ctx, source_path, raw_dir, export_path, std::move(progress))) {}

Import::~Import() = default;

Status Import::Begin() { return writer_->Begin(); }

Status Import::Add(std::span<PreparedObservation> records) {
  for (PreparedObservation& ready : records)
    if (auto st = writer_->Add(ready); !st) return st;
  return {};
}

Status Import::Commit() { return writer_->Commit(); }

ImportResult Import::Finish() { return writer_->Finish(); }

ImportResult Import::Stop(base::Error e) { return writer_->Stop(std::move(e)); }

}  // namespace ostvald::storage

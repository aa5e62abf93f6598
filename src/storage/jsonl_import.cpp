// Importing observation JSONL: every line is read back, completed, stored, and, when it was
// new, appended to the export file.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>
#include <fstream>
#include <span>
#include <spanstream>

#include "base/files.h"
#include "base/sys_file.h"
#include "base/handoff.h"
#include "observe/formation.h"
#include "storage/export_file.h"
#include "storage/import_errors.h"
#include "storage/jsonl_reader.h"
#include "storage/sqlite.h"
#include "storage/store.h"
#include "storage/store_internal.h"
#include "base/text.h"

namespace ostvald::storage {

using base::Status;

namespace fs = std::filesystem;

namespace {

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
  SaveInputs inputs;
  std::optional<base::Error> error;
  int64_t line_number = 0;  // in the input, counting empty lines
};

// Enriching ends with the classification Save would apply, so the normalised line is also
// the JSON that gets stored. `line_number` is 0 for a record that came as a value.
PreparedLine PrepareObservation(observe::Observation obs, int64_t line_number) {
  observe::EnrichObservation(&obs);
  PreparedLine ready;
  ready.line_number = line_number;
  ready.normalised = observe::ObservationJson(obs);
  ready.inputs = DeriveSaveInputs(obs);
  ready.obs = std::move(obs);
  return ready;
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
      PreparedLine failed;
      failed.error = next.error();
      sink.Push(std::move(failed));
      return;
    }
    if (!*next) return;
    ++line_number;
    const std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    // A value no observation can have would be stored as something else: the line is refused.
    auto obs = ReadCheckedLine(line);
    if (!obs) {
      PreparedLine failed;
      failed.error = DecodeLineError(line_number, obs.error());
      sink.Push(std::move(failed));
      return;
    }
    if (!sink.Push(PrepareObservation(std::move(*obs), line_number))) return;
  }
}

// Hands the records of a producer over to the saving thread, made ready on the producer's.
class HandoffFeed final : public ObservationFeed {
 public:
  explicit HandoffFeed(base::Handoff<PreparedLine>::Sink& sink) : sink_(sink) {}
  bool Push(observe::Observation record) override { return sink_.Push(PrepareObservation(std::move(record), 0)); }

 private:
  base::Handoff<PreparedLine>::Sink& sink_;
};

}  // namespace

namespace {

// Saves prepared observations in batches and exports the new ones once their batch has
// committed; both imports (lines and values) go through it. Before the first save, Start
// brings the export file back in line with the store (a killed run or a full disk may have
// left it behind); after each batch's lines went out, the agreement is noted, so that the
// next Start finds nothing to compare.
class ImportWriter {
 public:
  ImportWriter(sqlite::Connection& db, const fs::path& source_path, const fs::path& export_path,
               const ImportProgress* progress)
      : exporting_(!export_path.empty() && !source_path.empty() &&
                   export_path.lexically_normal() != source_path.lexically_normal()),
        db_(db),
        export_path_(export_path),
        exporter_(export_path),
        batch_(db),
        progress_(progress) {}

  Status Start() {
    if (!exporting_) return {};
    return SyncExportFile(db_, export_path_);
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
      if (auto st = NoteExportInSync(db_, export_path_); !st) return st;
    if (progress_ && *progress_) (*progress_)(saved_, result_.added);
    return {};
  }

  // Saves one observation through `save` (which returns whether its id was new) inside the
  // open batch.
  template <typename SaveFn>
  Status Add(SaveFn&& save, std::string& normalised) {
    if (auto st = batch_.Enter(); !st) return st;
    auto inserted = save();
    if (!inserted) return std::unexpected(inserted.error());
    ++saved_;
    if (*inserted) {
      ++batch_added_;
      if (exporting_) batch_exports_.push_back(std::move(normalised));
    }
    if (batch_.Due()) return Commit();
    return {};
  }

  // Whatever stops the import keeps the observations saved before the stop. When even that
  // commit fails (a full disk, say), the count leaves them out and the first error is kept.
  ImportResult Stop(base::Error e) {
    (void)Commit();
    result_.status = std::unexpected(std::move(e));
    return result_;
  }
  ImportResult Fail(base::Error e) {
    result_.status = std::unexpected(std::move(e));
    return result_;
  }
  ImportResult Finish() {
    if (auto st = Commit(); !st) return Fail(st.error());
    if (auto st = exporter_.Close(); !st) return Stop(st.error());
    return result_;
  }

 private:
  bool exporting_;
  sqlite::Connection& db_;
  fs::path export_path_;
  ExportAppender exporter_;
  ImportBatch batch_;
  const ImportProgress* progress_;
  int64_t batch_added_ = 0;
  int64_t saved_ = 0;
  std::vector<std::string> batch_exports_;
  ImportResult result_;
};

}  // namespace

namespace {

// Saves what `lines` hands over, through `save`, until its producer is done or an error
// stops the import.
template <typename SaveFn>
ImportResult SaveHandedOver(const base::Context& ctx, base::Handoff<PreparedLine>& lines, ImportWriter& writer,
                            SaveFn&& save) {
  for (;;) {
    if (auto err = ctx.Err()) return writer.Stop(*err);
    // Nothing stays uncommitted while the import waits for its producer.
    if (!lines.Ready()) {
      if (auto st = writer.Commit(); !st) return writer.Fail(st.error());
    }
    std::vector<PreparedLine> chunk = lines.Next();
    if (chunk.empty()) break;
    for (PreparedLine& line : chunk) {
      if (line.error) return writer.Stop(std::move(*line.error));
      if (auto err = ctx.Err()) return writer.Stop(*err);
      if (auto st = writer.Add([&] { return save(line); }, line.normalised); !st) return writer.Stop(st.error());
    }
    lines.Recycle(std::move(chunk));
  }
  return writer.Finish();
}

}  // namespace

ImportResult Store::ImportJsonlReader(const base::Context& ctx, std::istream& reader, const fs::path& source_path,
                                      const fs::path& raw_dir, const fs::path& export_path,
                                      const ImportProgress& progress) {
  ImportWriter writer(db_, source_path, export_path, &progress);
  if (auto st = writer.Start(); !st) return writer.Fail(st.error());
  JsonlLineReader reader_lines(reader);
  PeakHeroIds peaks;
  base::Handoff<PreparedLine> lines([&](auto& sink) { PrepareLines(reader_lines, sink); });
  return SaveHandedOver(ctx, lines, writer, [&](PreparedLine& line) -> base::Result<bool> {
    auto inserted = SaveClassified(line.obs, line.normalised, raw_dir, line.inputs, &peaks);
    if (!inserted) return std::unexpected(SaveLineError(line.line_number, line.inputs.id, inserted.error()));
    return inserted;
  });
}

ImportResult Store::ImportFeed(const base::Context& ctx, const ObservationProducer& produce,
                               const fs::path& source_path, const fs::path& raw_dir, const fs::path& export_path,
                               const ImportProgress& progress) {
  ImportWriter writer(db_, source_path, export_path, &progress);
  if (auto st = writer.Start(); !st) return writer.Fail(st.error());
  PeakHeroIds peaks;
  base::Handoff<PreparedLine> records([&](auto& sink) {
    HandoffFeed feed(sink);
    base::Status produced = produce(feed);
    // The producer's own failure comes after what it handed over, and stops the import there.
    if (!produced) {
      PreparedLine failed;
      failed.error = std::move(produced.error());
      sink.Push(std::move(failed));
    }
  });
  return SaveHandedOver(ctx, records, writer, [&](PreparedLine& line) -> base::Result<bool> {
    auto inserted = SaveClassified(line.obs, line.normalised, raw_dir, line.inputs, &peaks);
    if (!inserted) return std::unexpected(SaveObservationError(line.inputs.id, inserted.error()));
    return inserted;
  });
}

ImportResult Store::ImportObservations(const base::Context& ctx, std::span<observe::Observation> rows,
                                       const fs::path& source_path, const fs::path& raw_dir,
                                       const fs::path& export_path, const ImportProgress& progress) {
  ImportWriter writer(db_, source_path, export_path, &progress);
  if (auto st = writer.Start(); !st) return writer.Fail(st.error());
  PeakHeroIds peaks;
  for (observe::Observation& row : rows) {
    if (auto err = ctx.Err()) return writer.Stop(*err);
    // The same completion a line gets on import: enriching ends with the classification, so
    // the normalised JSON is also what gets stored.
    observe::EnrichObservation(&row);
    std::string normalised = observe::ObservationJson(row);
    const SaveInputs inputs = DeriveSaveInputs(row);
    auto st = writer.Add(
        [&]() -> base::Result<bool> {
          auto inserted = SaveClassified(row, normalised, raw_dir, inputs, &peaks);
          if (!inserted) return std::unexpected(SaveObservationError(inputs.id, inserted.error()));
          return inserted;
        },
        normalised);
    if (!st) return writer.Stop(st.error());
  }
  return writer.Finish();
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

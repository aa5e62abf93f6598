// Importing observation JSONL: every line is read back, completed, stored, and, when it was
// new, appended to the export file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>
#include <fstream>
#include <spanstream>

#include "base/files.h"
#include "observe/formation.h"
#include "storage/jsonl_reader.h"
#include "storage/sqlite.h"
#include "storage/store.h"

namespace ostvald::storage {

using base::Status;

namespace fs = std::filesystem;

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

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
    }
    buf_.assign(line);
    buf_.push_back('\n');
    size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("write", path_, errno));
      }
      off += size_t(n);
    }
    return {};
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
};

// Reading, decoding, enriching and encoding the lines is half the work of an import and
// needs no database, so a second thread does it while this one saves. The lines travel in
// order, in small chunks through a bounded queue; an error travels as the last item.
class LinePreparer {
 public:
  explicit LinePreparer(std::istream& reader) : lines_(reader), thread_([this] { run(); }) {}
  LinePreparer(const LinePreparer&) = delete;
  LinePreparer& operator=(const LinePreparer&) = delete;
  ~LinePreparer() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Whether the next item can be had without waiting for the reader.
  bool Ready() {
    std::lock_guard lock(mu_);
    return !queue_.empty() || done_;
  }

  // The next chunk of lines; empty at the end of the stream.
  std::vector<PreparedLine> Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || done_; });
    if (queue_.empty()) return {};
    std::vector<PreparedLine> chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  static constexpr size_t kChunkLines = 128;
  static constexpr size_t kQueuedChunks = 8;

  // Hands a chunk over, waiting while the queue is full; false once the reader is abandoned.
  bool push(std::vector<PreparedLine>& chunk) {
    if (chunk.empty()) return true;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kQueuedChunks || abandoned_; });
    if (abandoned_) return false;
    queue_.push_back(std::exchange(chunk, {}));
    changed_.notify_all();
    return true;
  }

  void run() {
    std::vector<PreparedLine> chunk;
    for (;;) {
      // A chunk goes out before the reader may wait on a pipe, so lines that arrived are saved
      // (and committed) without waiting for more.
      if (chunk.size() >= kChunkLines || lines_.MayWait()) {
        if (!push(chunk)) return;
      }
      auto next = lines_.Next();
      if (!next) {
        chunk.emplace_back().error = next.error();
        break;
      }
      if (!*next) break;
      const std::string_view line = TrimSpace(**next);
      if (line.empty()) continue;
      auto obs = observe::ParseObservationLine(line);
      if (!obs) {
        chunk.emplace_back().error = base::Error::Wrap("decode observation JSONL", obs.error());
        break;
      }
      // Enriching ends with the classification Save would apply, so the normalised line is
      // also the JSON that gets stored.
      observe::EnrichObservation(&*obs);
      PreparedLine& ready = chunk.emplace_back();
      ready.normalised = observe::ObservationJSON(*obs);
      ready.obs = std::move(*obs);
    }
    if (!push(chunk)) return;
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  JSONLLineReader lines_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<PreparedLine>> queue_;
  bool done_ = false;
  bool abandoned_ = false;
  std::thread thread_;  // last: it starts once everything it uses exists
};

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

  LinePreparer lines(reader);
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
      auto inserted = saveClassified(line.obs, line.normalised, raw_dir);
      if (!inserted) return stop(inserted.error());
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
  if (TrimSpace(data).empty()) return {};
  std::ispanstream in(std::span<const char>(data.data(), data.size()));
  return ImportJSONLReader(ctx, in, source_path, raw_dir, export_path);
}

}  // namespace ostvald::storage

// The per-session JSONL file and the decoder's sink that feeds it: every observation record
// a decoder writes becomes one line of the file, exactly as the decoder would encode it, and
// travels on to the store as a value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "observe/decoder.h"
#include "observe/observation.h"

namespace ostvald::capture {

// A file created or truncated with mode 0600 and written through a buffer with
// base::WriteAll. The first write error sticks: later appends do nothing and Flush and
// Close report it.
class SessionFile {
 public:
  // Writes straight into `path`, so that a reader sees the lines as they come (the live
  // session).
  static base::Result<SessionFile> Create(const std::filesystem::path& path);
  // Writes into a new file beside `path` that takes its place only on Commit: a run that
  // fails before it leaves the file at `path` as it was, and its own file is removed.
  static base::Result<SessionFile> CreateReplacing(const std::filesystem::path& path);
  SessionFile(SessionFile&& other) noexcept;
  SessionFile& operator=(SessionFile&&) = delete;
  SessionFile(const SessionFile&) = delete;
  ~SessionFile();

  base::Status Append(std::string_view line);
  // Writes what is buffered, so a reader of the file sees every line appended so far.
  base::Status Flush();
  base::Status Close();
  // Closes the file and, for CreateReplacing, puts it in the place of the file it replaces.
  base::Status Commit();

 private:
  SessionFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path replaces_;  // CreateReplacing's target until committed

  std::string buf_;
  base::Status status_;
};

// The live decoder's sink: the line goes to the session file, and the record is kept until
// the tick takes it for the store. A failure of the file sticks and is reported by status();
// records that arrive after it are dropped.
class RecordSink final : public observe::ObservationSink {
 public:
  explicit RecordSink(SessionFile* file) : file_(file) {}

  base::Status Take(observe::Observation record) override;
  // The kept records and the bytes of their lines, handed over and forgotten.
  std::vector<observe::Observation> TakeKept();
  size_t kept_line_bytes() const { return kept_bytes_; }
  const base::Status& status() const { return status_; }

 private:
  SessionFile* file_;
  std::vector<observe::Observation> kept_;
  size_t kept_bytes_ = 0;
  base::Status status_;
};

}  // namespace ostvald::capture

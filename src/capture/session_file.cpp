/*
 * Collects session lines in memory and writes them out in blocks, either straight into the target
 * or into a temporary file beside it that a rename later puts in the target's place. Append fills
 * the buffer and flushes it at 1 MiB, Close flushes the rest and gives up the descriptor, and
 * Commit closes before it renames. The record sink encodes a record, appends the line and only
 * then keeps the record for the store, so the file comes first.
 */
#include "capture/session_file.h"

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/sha256.h"
#include "base/sys_file.h"

namespace ostvald::capture {
namespace {

// Large writes: a replay writes the whole session's lines in one go.
constexpr size_t kFileBuffer = 1 << 20;

}  // namespace

base::Result<SessionFile> SessionFile::Create(const std::filesystem::path& path) {
  const int fd = base::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  // A file left by an earlier session keeps its old mode through the truncating open.
  (void)base::ChmodFd(fd, 0600);
  return SessionFile(fd, path);
}

base::Result<SessionFile> SessionFile::CreateReplacing(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary name lies in the target's own directory, so the rename in Commit stays within
  // one directory. Six random bytes give twelve hex digits, and O_EXCL makes a name already taken
  // an error.
  const std::filesystem::path tmp =
      dir / ("." + path.filename().string() + "." + base::HexEncode(base::RandomBytes(6)) + ".tmp");
  const int fd = base::OpenFd(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("create", tmp, errno));
  (void)base::ChmodFd(fd, 0600);
  SessionFile file(fd, tmp);
  file.replaces_ = path;
  return file;
}

// The source is left with descriptor -1 and no target, so its destructor neither closes the file
// nor removes it.
SessionFile::SessionFile(SessionFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      replaces_(std::exchange(other.replaces_, {})),
      buf_(std::move(other.buf_)),
      status_(std::move(other.status_)) {}

SessionFile::~SessionFile() {
  (void)Close();
  // Never committed: the run failed, and the file it would have replaced stays.
  if (!replaces_.empty()) (void)base::RemovePath(path_);
}

base::Status SessionFile::Commit() {
  if (auto st = Close(); !st) return st;
  if (replaces_.empty()) return base::Ok();
  if (base::RenamePath(path_, replaces_) != 0) return std::unexpected(base::ErrnoError("rename", replaces_, errno));
  // From here the destructor has nothing to remove, and a second Commit returns without renaming.
  // After a failed rename the target stays set, so the temporary file is still removed.
  path_ = std::exchange(replaces_, {});
  return base::Ok();
}

base::Status SessionFile::Append(std::string_view line) {
  if (!status_) return status_;
  buf_.append(line);
  if (buf_.size() >= kFileBuffer) return Flush();
  return base::Ok();
}

base::Status SessionFile::Flush() {
  if (!status_ || fd_ < 0) return status_;
  if (!buf_.empty()) status_ = base::WriteAll(fd_, buf_, path_);
  buf_.clear();
  return status_;
}

base::Status SessionFile::Close() {
  if (fd_ < 0) return status_;
  (void)Flush();
  // The descriptor is given up before the result is known, so a second Close returns at once. A
  // close error is recorded only when no write error came before it.
  if (base::CloseFd(std::exchange(fd_, -1)) != 0 && status_) status_ = std::unexpected(base::ErrnoError("close", path_, errno));
  return status_;
}

base::Status RecordSink::Take(observe::Observation record) {
  if (!status_) return status_;
  std::string line = observe::ObservationJson(record);
  line += '\n';
  if (file_ != nullptr) {
    if (auto st = file_->Append(line); !st) return status_ = st;
  }
  kept_bytes_ += line.size();
  kept_.push_back(std::move(record));
  return base::Ok();
}

std::vector<observe::Observation> RecordSink::TakeKept() {
  kept_bytes_ = 0;
  return std::exchange(kept_, {});
}

}  // namespace ostvald::capture

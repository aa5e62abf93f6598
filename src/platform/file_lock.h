// An exclusive advisory lock on a file, held for as long as the object lives. Only the
// processes that ask for it respect it; the companion uses it on its instance lock file so
// that two companions can never serve the same data root, however closely they start.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ostvald::platform {

class ExclusiveFileLock {
 public:
  // Opens (creating it with mode 0600 when missing) and locks `path` without waiting.
  // Nothing when another process holds the lock; an error when the file cannot be opened.
  // The lock is on the file that is at `path` when this returns (a file removed or replaced
  // while the lock was being taken is not taken).
  static base::Result<std::optional<ExclusiveFileLock>> TryAcquire(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ~ExclusiveFileLock();

  const std::filesystem::path& path() const { return path_; }
  // Replaces the whole content of the locked file in place (the lock stays on it).
  base::Status Rewrite(std::string_view content);
  // Removes the file while still holding the lock, then releases it.
  void RemoveAndRelease();

 private:
  ExclusiveFileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Release();

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace ostvald::platform

// What the exclusive file lock is on every system: a path and the descriptor that holds the
// lock, moved with it. Taking and rewriting it are each system's own (file_lock_linux.cpp,
// file_lock_windows.cpp).
#include "platform/file_lock.h"

#include <utility>

#include "base/sys_file.h"

namespace ostvald::platform {

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { Release(); }

// Closing the descriptor lets the lock go.
void ExclusiveFileLock::Release() {
  if (fd_ >= 0) base::CloseFd(fd_);
  fd_ = -1;
}

}  // namespace ostvald::platform

// The exclusive file lock on Linux: flock(2), which belongs to the open file and so is neither
// lost when this process opens and closes the same file elsewhere nor passed to programs it
// starts (the descriptor is close-on-exec).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/file_lock.h"

namespace ostvald::platform {

base::Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
  // A holder that removes the file just before releasing it leaves the lock free on a file
  // that no longer has this name; such a lock is dropped and the name opened again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::optional<ExclusiveFileLock>();
      return std::unexpected(base::ErrnoError("lock", path, err));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::optional<ExclusiveFileLock>(ExclusiveFileLock(path, fd));
    }
    ::close(fd);
  }
  return base::Fail("lock " + path.string() + ": the file keeps being replaced");
}

base::Status ExclusiveFileLock::Rewrite(std::string_view content) {
  if (fd_ < 0) return base::Fail("write " + path_.string() + ": lock not held");
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(base::ErrnoError("truncate", path_, errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(base::ErrnoError("seek", path_, errno));
  if (auto s = base::WriteAll(fd_, content, path_); !s) return s;
  if (::fsync(fd_) != 0) return std::unexpected(base::ErrnoError("sync", path_, errno));
  return base::Ok();
}

void ExclusiveFileLock::RemoveAndRelease() {
  if (fd_ >= 0) (void)::unlink(path_.c_str());
  Release();
}

}  // namespace ostvald::platform

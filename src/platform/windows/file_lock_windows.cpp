// The exclusive file lock on Windows: LockFileEx on one byte far beyond the end of the file.
// A lock on the content itself would stop other processes from reading it, and the second
// companion must read the running one's lock file to reach it. The file is opened with
// delete sharing, so that its holder can remove it before letting go.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "base/files.h"
#include "base/sys_file.h"
#include "platform/file_lock.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {
namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000;  // byte 2^62: never part of a real file

}  // namespace

base::Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::SystemError("open " + path.string(), GetLastError()));
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
    if (fd < 0) {
      CloseHandle(h);
      return std::unexpected(base::ErrnoError("open", path, errno));
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD err = GetLastError();
      ::_close(fd);
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<ExclusiveFileLock>();
      return std::unexpected(win::SystemError("lock " + path.string(), err));
    }
    // A holder that removed the file just before letting go leaves the lock on a file that
    // no longer has this name; such a lock is dropped and the name opened again.
    auto held = base::StatFd(fd);
    auto named = base::StatPath(path);
    if (held && named && held->device == named->device && held->inode == named->inode) {
      return std::optional<ExclusiveFileLock>(ExclusiveFileLock(path, fd));
    }
    ::_close(fd);
  }
  return base::Fail("lock " + path.string() + ": the file keeps being replaced");
}

base::Status ExclusiveFileLock::Rewrite(std::string_view content) {
  if (fd_ < 0) return base::Fail("write " + path_.string() + ": lock not held");
  if (::_chsize_s(fd_, 0) != 0) return std::unexpected(base::ErrnoError("truncate", path_, errno));
  if (::_lseeki64(fd_, 0, SEEK_SET) < 0) return std::unexpected(base::ErrnoError("seek", path_, errno));
  if (auto s = base::WriteAll(fd_, content, path_); !s) return s;
  if (base::SyncFd(fd_) != 0) return std::unexpected(base::ErrnoError("sync", path_, errno));
  return base::Ok();
}

void ExclusiveFileLock::RemoveAndRelease() {
  if (fd_ >= 0) (void)DeleteFileW(path_.c_str());
  Release();
}

}  // namespace ostvald::platform

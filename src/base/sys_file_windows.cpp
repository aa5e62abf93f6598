// The Windows side: the C runtime's wide-character calls for paths (so that names outside
// the ANSI code page work), and the Win32 API where the runtime has no equivalent
// (positioned reads, file identity and kind, replacing renames, flushing by name).
#include "base/sys_file.h"

#include <windows.h>

#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/sha256.h"

namespace ostvald::base {
namespace {

// errno for the last Win32 error, for the few that callers tell apart.
int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_HANDLE_EOF:
      return 0;
    default:
      return EIO;
  }
}

std::optional<FileStat> StatHandle(HANDLE h) {
  FileStat st;
  // Only disk files have sizes and identities; a device or a pipe is known by its type.
  SetLastError(NO_ERROR);
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      st.kind = FileKind::kCharDevice;
      return st;
    case FILE_TYPE_PIPE:
      st.kind = FileKind::kFifo;
      return st;
    default:
      if (const DWORD code = GetLastError(); code != NO_ERROR) {
        errno = ErrnoFromWin32(code);
        return std::nullopt;
      }
      st.kind = FileKind::kOther;
      return st;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    errno = ErrnoFromWin32(GetLastError());
    return std::nullopt;
  }
  st.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
            : (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileKind::kOther
                                                                    : FileKind::kRegular;
  st.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st.device = info.dwVolumeSerialNumber;
  st.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return st;
}

HANDLE HandleOf(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) errno = EBADF;
  return h;
}

}  // namespace

int OpenFd(const std::filesystem::path& path, int flags, int mode) {
  // The runtime's modes only know read-only; the file's owner is the user in any case.
  const int pmode = (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

int OpenFdForReadNoWait(const std::filesystem::path& path) {
  // CreateFileW neither waits for a pipe's other end nor reads from a device; with backup
  // semantics a directory opens as well, so that every kind is refused the same way.
  // Writers and renames of the file go on while it is open (the capture it reads grows).
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

int CloseFd(int fd) { return ::_close(fd); }
int SyncFd(int fd) { return ::_commit(fd); }
int ChmodFd(int, int) { return 0; }

constexpr size_t kMaxTransfer = size_t(1) << 30;

int64_t ReadFd(int fd, void* out, size_t len) {
  return ::_read(fd, out, unsigned(len > kMaxTransfer ? kMaxTransfer : len));
}

int64_t WriteFd(int fd, const void* data, size_t len) {
  return ::_write(fd, data, unsigned(len > kMaxTransfer ? kMaxTransfer : len));
}

int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFF);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  const DWORD want = DWORD(len > kMaxTransfer ? kMaxTransfer : len);
  if (!::ReadFile(h, out, want, &got, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoFromWin32(code);
    return -1;
  }
  return int64_t(got);
}

int TruncateFd(int fd, int64_t size) {
  if (const errno_t err = ::_chsize_s(fd, size); err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int TruncatePath(const std::filesystem::path& path, int64_t size) {
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -1;
  const int rc = TruncateFd(fd, size);
  const int err = errno;
  ::_close(fd);
  errno = err;
  return rc;
}

int SyncPath(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write; nothing is written through it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  const bool ok = FlushFileBuffers(h);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) {
    errno = ErrnoFromWin32(code);
    return -1;
  }
  return 0;
}

int SyncDir(const std::filesystem::path&) { return 0; }

std::optional<FileStat> StatPath(const std::filesystem::path& path) {
  // Directories open only with backup semantics; nothing is read or changed.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return std::nullopt;
  }
  auto st = StatHandle(h);
  CloseHandle(h);
  return st;
}

std::optional<FileStat> StatFd(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return StatHandle(h);
}

int ChmodPath(const std::filesystem::path&, int) { return 0; }

int MakeDir(const std::filesystem::path& dir, int) { return ::_wmkdir(dir.c_str()); }
int RemovePath(const std::filesystem::path& path) { return ::_wunlink(path.c_str()); }

int RenamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
  // _wrename refuses an existing target; replacing it is the point of the atomic write.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  return 0;
}

bool MakeTempDir(std::string& tmpl) {
  if (tmpl.size() < 6 || tmpl.compare(tmpl.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = HexEncode(RandomBytes(3));
    tmpl.replace(tmpl.size() - 6, 6, suffix);
    if (::_wmkdir(std::filesystem::path(tmpl).c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

int ProcessId() { return int(::_getpid()); }

}  // namespace ostvald::base

// The Windows side: the C runtime's wide-character calls for paths (so that names outside
// the ANSI code page work), and the Win32 API where the runtime has no equivalent
// (positioned reads, file identity, replacing renames).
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
    case ERROR_HANDLE_EOF:
      return 0;
    default:
      return EIO;
  }
}

std::optional<FileStat> StatHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    errno = ErrnoFromWin32(GetLastError());
    return std::nullopt;
  }
  FileStat st;
  st.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st.is_regular = !st.is_dir && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st.device = info.dwVolumeSerialNumber;
  st.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return st;
}

}  // namespace

int OpenFd(const std::filesystem::path& path, int flags, int mode) {
  // The runtime's modes only know read-only; the file's owner is the user in any case.
  const int pmode = (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

int CloseFd(int fd) { return ::_close(fd); }
int SyncFd(int fd) { return ::_commit(fd); }
int ChmodFd(int, int) { return 0; }

int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFF);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  const DWORD want = len > 0x40000000 ? 0x40000000 : DWORD(len);
  if (!::ReadFile(h, out, want, &got, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoFromWin32(code);
    return -1;
  }
  return int64_t(got);
}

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
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return std::nullopt;
  }
  return StatHandle(h);
}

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

/*
 * Maps the file calls onto POSIX system calls, leaving errno as they set it. Both stat calls
 * convert their result in FromStat, and both flushes by name go through FsyncOpened. Reads and
 * writes are single calls, so a short count or an interruption (EINTR) reaches the caller.
 */
#include "base/sys_file.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace ostvald::base {
namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode)) return FileKind::kCharDevice;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

FileStat FromStat(const struct stat& st) {
  FileStat out;
  out.kind = KindOf(st.st_mode);
  out.size = int64_t(st.st_size);
  out.device = uint64_t(st.st_dev);
  out.inode = uint64_t(st.st_ino);
  // The mask drops the file type bits but keeps setuid, setgid and sticky besides the nine rwx
  // bits.
  out.permissions = int(st.st_mode & 07777);
  out.owned_by_user = st.st_uid == ::geteuid();
  return out;
}

int FsyncOpened(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept and put back.
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

}  // namespace

int OpenFd(const std::filesystem::path& path, int flags, int mode) {
  // Setting O_CLOEXEC within open leaves no gap in which another thread's fork and exec could pass
  // the descriptor on. The mode counts only when the file is created, and the umask still applies.
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int OpenFdForReadNoWait(const std::filesystem::path& path) {
  // O_NONBLOCK stays set on the descriptor, so later reads from a FIFO do not wait either.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int CloseFd(int fd) { return ::close(fd); }
int SyncFd(int fd) { return ::fsync(fd); }
int ChmodFd(int fd, int mode) { return ::fchmod(fd, mode_t(mode)); }

int64_t ReadFd(int fd, void* out, size_t len) { return ::read(fd, out, len); }
int64_t WriteFd(int fd, const void* data, size_t len) { return ::write(fd, data, len); }
int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset) { return ::pread(fd, out, len, off_t(offset)); }
int TruncateFd(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)); }
int TruncatePath(const std::filesystem::path& path, int64_t size) { return ::truncate(path.c_str(), off_t(size)); }
int SyncPath(const std::filesystem::path& path) { return FsyncOpened(path.c_str(), O_RDONLY); }
int SyncDir(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path() of a bare file name, stands for the current
  // directory.
  return FsyncOpened(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
}

std::optional<FileStat> StatPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileStat> StatFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FromStat(st);
}

int ChmodPath(const std::filesystem::path& path, int mode) { return ::chmod(path.c_str(), mode_t(mode)); }

int MakeDir(const std::filesystem::path& dir, int mode) { return ::mkdir(dir.c_str(), mode_t(mode)); }
int RemovePath(const std::filesystem::path& path) { return ::unlink(path.c_str()); }
int RenamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both names must be on one file system; otherwise rename fails with EXDEV.
  return ::rename(from.c_str(), to.c_str());
}
// mkdtemp writes the chosen name over the X's in the string's own buffer, so its length stays the
// same.
bool MakeTempDir(std::string& tmpl) { return ::mkdtemp(tmpl.data()) != nullptr; }

int ProcessId() { return int(::getpid()); }

}  // namespace ostvald::base

#include "base/sys_file.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace ostvald::base {
namespace {

FileStat FromStat(const struct stat& st) {
  return FileStat{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), int64_t(st.st_size), uint64_t(st.st_dev),
                  uint64_t(st.st_ino)};
}

}  // namespace

int OpenFd(const std::filesystem::path& path, int flags, int mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int CloseFd(int fd) { return ::close(fd); }
int SyncFd(int fd) { return ::fsync(fd); }
int ChmodFd(int fd, int mode) { return ::fchmod(fd, mode_t(mode)); }

int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset) { return ::pread(fd, out, len, off_t(offset)); }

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

int MakeDir(const std::filesystem::path& dir, int mode) { return ::mkdir(dir.c_str(), mode_t(mode)); }
int RemovePath(const std::filesystem::path& path) { return ::unlink(path.c_str()); }
int RenamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
bool MakeTempDir(std::string& tmpl) { return ::mkdtemp(tmpl.data()) != nullptr; }

int ProcessId() { return int(::getpid()); }

}  // namespace ostvald::base

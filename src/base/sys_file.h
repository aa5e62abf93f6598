// The few file-system calls the modules make on descriptors and paths, with one side for
// POSIX systems and one for Windows (sys_file_posix.cpp, sys_file_windows.cpp). They
// behave like the POSIX calls they are named after: -1 (or false) and errno on failure.
// Descriptors are opened in binary mode and are not inherited by child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>

namespace ostvald::base {

// open(2) with close-on-exec (POSIX) or binary, non-inherited (Windows) added to `flags`.
int OpenFd(const std::filesystem::path& path, int flags, int mode = 0600);
int CloseFd(int fd);
// Flushes the file's data to the disk.
int SyncFd(int fd);
// Sets the permission bits; Windows has none to set and reports success.
int ChmodFd(int fd, int mode);
// Opens an input file for reading without ever waiting: a FIFO with no writer (POSIX) or
// a device opens at once, so that the caller can look at its kind (StatFd) and refuse it.
// A directory opens too, for the same reason.
int OpenFdForReadNoWait(const std::filesystem::path& path);
// read(2) and write(2) of up to `len` bytes; Windows's runtime takes at most INT_MAX bytes a
// call, so longer requests are served in part, as a short count (callers loop anyway).
int64_t ReadFd(int fd, void* out, size_t len);
int64_t WriteFd(int fd, const void* data, size_t len);
// Reads up to `len` bytes at `offset` without moving the file position.
int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset);
// ftruncate(2) and truncate(2): cut the file to `size` bytes (or extend it with zeros).
int TruncateFd(int fd, int64_t size);
int TruncatePath(const std::filesystem::path& path, int64_t size);
// Flushes a closed file's data to the disk, by its name.
int SyncPath(const std::filesystem::path& path);
// Makes the names in a directory (a file just created or renamed there) durable. On
// Windows the file system's journal records them, and renames are made with write-through
// (RenamePath), so there is nothing to do.
int SyncDir(const std::filesystem::path& dir);

// What a name stands for, as far as the callers tell things apart. Windows knows disk
// files, directories, character devices (NUL, CON, serial ports) and pipes (named or not;
// sockets are pipes to it too), and reports pipes as kFifo.
enum class FileKind { kRegular, kDirectory, kFifo, kCharDevice, kBlockDevice, kSocket, kOther };

// Whether files have POSIX permission bits (and owners) that the program can narrow.
// Windows has neither: a file there is as private as the access rules it inherits from
// its folder, and the user's own folders admit only the user, the system and the
// administrators.
#ifdef _WIN32
inline constexpr bool kHasPermissionBits = false;
#else
inline constexpr bool kHasPermissionBits = true;
#endif

struct FileStat {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  // Identifies the file on this machine (device and inode; volume and file index on
  // Windows), so that a replaced file with the same name is told apart.
  uint64_t device = 0;
  uint64_t inode = 0;
  // The permission bits (07777) and whether the process's effective user owns the file;
  // 0 and false where kHasPermissionBits is false.
  int permissions = 0;
  bool owned_by_user = false;

  bool IsDir() const { return kind == FileKind::kDirectory; }
  bool IsRegular() const { return kind == FileKind::kRegular; }
};
// stat(2) of a path or of an open descriptor.
std::optional<FileStat> StatPath(const std::filesystem::path& path);
std::optional<FileStat> StatFd(int fd);
// chmod(2) by name; Windows has no bits to set and reports success (see kHasPermissionBits).
int ChmodPath(const std::filesystem::path& path, int mode);

int MakeDir(const std::filesystem::path& dir, int mode);
int RemovePath(const std::filesystem::path& path);
// Renames `from` over `to`, replacing it.
int RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// mkdtemp(3): replaces the trailing "XXXXXX" of `tmpl` and creates the directory (0700).
bool MakeTempDir(std::string& tmpl);

// This process's id.
int ProcessId();

}  // namespace ostvald::base

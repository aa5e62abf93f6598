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
// Reads up to `len` bytes at `offset` without moving the file position.
int64_t ReadAtFd(int fd, void* out, size_t len, int64_t offset);

struct FileStat {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  // Identifies the file on this machine (device and inode; volume and file index on
  // Windows), so that a replaced file with the same name is told apart.
  uint64_t device = 0;
  uint64_t inode = 0;
};
// stat(2) of a path or of an open descriptor.
std::optional<FileStat> StatPath(const std::filesystem::path& path);
std::optional<FileStat> StatFd(int fd);

int MakeDir(const std::filesystem::path& dir, int mode);
int RemovePath(const std::filesystem::path& path);
// Renames `from` over `to`, replacing it.
int RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// mkdtemp(3): replaces the trailing "XXXXXX" of `tmpl` and creates the directory (0700).
bool MakeTempDir(std::string& tmpl);

// This process's id.
int ProcessId();

}  // namespace ostvald::base

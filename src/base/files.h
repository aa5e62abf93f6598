// File helpers that report their cause: read a whole file, create directories with a
// mode, and replace a file atomically (write a temporary beside it, fsync, rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sys_file.h"

namespace ostvald::base {

// "open <path>: no such file or directory" and the like; not-found errors have kind kNotFound.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

Result<std::string> ReadFile(const std::filesystem::path& path);
// An input file named by the user: only a regular file (after following links) is read, and
// only up to the size it had when it was opened, so a FIFO, a device or a file that another
// process keeps appending to cannot make the read go on for ever. Others give
// "<path> is not a regular file (a FIFO)" and the like.
Result<std::string> ReadRegularFile(const std::filesystem::path& path);
// The refusal above for a file of `kind`, or nothing for a regular file.
std::optional<Error> NotRegularFileError(const std::filesystem::path& path, FileKind kind);
Result<int64_t> FileSize(const std::filesystem::path& path);
// Creates the directory and its missing parents with `mode` (before the umask).
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0755);
// Writes all of `data` to `fd`, going on after interruptions; errors name `path`.
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path);
// Creates `path` or replaces its content in place, with exactly `mode` (an existing file
// keeps its old mode through a truncating open, and the umask may narrow a new one).
Status WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Writes `data` to a temporary file in the same directory and renames it over `path`.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);
// Removes a file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& path);

// A fresh directory in the system's temporary area (prefix + random suffix, mode 0700),
// removed with its content when the object goes away.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() { (void)Remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory now; a later call does nothing.
  Status Remove();

 protected:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}

 private:
  std::filesystem::path path_;
};

}  // namespace ostvald::base

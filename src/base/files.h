// File helpers that report their cause: read a whole file, create directories with a
// mode, and replace a file atomically (write a temporary beside it, fsync, rename).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::base {

// "open <path>: no such file or directory" and the like; not-found errors have kind kNotFound.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

Result<std::string> ReadFile(const std::filesystem::path& path);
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

}  // namespace ostvald::base

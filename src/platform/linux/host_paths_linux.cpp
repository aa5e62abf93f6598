// Host paths on Linux: the executable from /proc/self/exe, the user's data folder from the
// XDG base directory rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "platform/host_paths.h"

namespace ostvald::platform {

// The error_code overload keeps a missing or unreadable /proc from throwing; it becomes an empty
// result.
std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

base::Result<std::filesystem::path> UserDataRoot() {
  constexpr const char* kFolder = "quorvan-companion";
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / kFolder;
  std::string home;
  // A relative HOME is treated like an unset one, and the password database is asked instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // Reached when there is no usable passwd entry, or when its home field is an empty string.
  if (home.empty()) return base::Fail("no home folder to keep the companion's data in");
  return std::filesystem::path(home) / ".local" / "share" / kFolder;
}

// Works from the top down by recursion: for "/a/b" with only "/" present, "/a" is made before
// "/a/b". The first existing folder ends the climb.
base::Status MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return std::unexpected(base::ErrnoError("mkdir", dir, ENOTDIR));
  }
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto s = MakePrivateDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder after the stat, and because
  // "a/b/" has the parent "a/b", which the recursive call has just made.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::ErrnoError("mkdir", dir, errno));
  return base::Ok();
}

}  // namespace ostvald::platform

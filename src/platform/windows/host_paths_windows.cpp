// Host paths on Windows: the program's file from the loader, and its data kept in a folder
// beside the program (Windows users carry the program and its data together, and no
// per-user folder is looked up behind their back).
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/host_paths.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {

std::optional<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 4);  // cut short: the path is longer than the buffer
  }
  return std::nullopt;
}

base::Result<std::filesystem::path> UserDataRoot() {
  auto exe = ExecutablePath();
  if (!exe) return std::unexpected(win::SystemError("find the program's folder", GetLastError()));
  return exe->parent_path() / L"data";
}

base::Status MakePrivateDirs(const std::filesystem::path& dir) {
  // A new folder takes the access rules of the folder it is made in (the user's own folders
  // admit only the user and the system); there are no mode bits to set.
  if (dir.empty()) return base::Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("mkdir " + dir.string() + ": " + ec.message());
  return base::Ok();
}

}  // namespace ostvald::platform

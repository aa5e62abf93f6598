#include "companion/instance/data_root.h"

#include <cstdlib>

#include "base/sha256.h"
#include "companion/service/version.h"
#include "platform/host_paths.h"

namespace ostvald::companion {

bool IsSourceCheckout(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "CMakeLists.txt", ec) &&
         std::filesystem::is_regular_file(dir / "cmake" / "modules.cmake", ec);
}

base::Result<std::filesystem::path> DataDirectory() {
  if (const char* env = std::getenv(kDataDirEnv); env != nullptr && *env != '\0') return std::filesystem::path(env);
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec && IsSourceCheckout(cwd)) return cwd / "data";
  if (auto exe = platform::ExecutablePath()) {
    for (auto dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (IsSourceCheckout(dir)) return dir / "data";
      if (dir == dir.root_path()) break;
    }
  }
  return platform::UserDataRoot();
}

base::Result<std::filesystem::path> AccountDataDirectory(const std::filesystem::path& data_root,
                                                         const syncclient::AuthorizedUser& user) {
  std::string scope(TrimSpace(user.alliance_id));
  if (scope.empty()) scope = std::string(TrimSpace(user.observer.alliance_id));
  if (scope.empty()) return base::Fail("verified account has no alliance scope");
  for (char& c : scope) c = char(std::toupper(static_cast<unsigned char>(c)));
  const auto digest = base::Sha256(base::AsBytes(scope));
  return data_root / "accounts" / base::HexEncode(base::ByteView(digest.data(), 16));
}

}  // namespace ostvald::companion

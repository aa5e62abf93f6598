// Where the companion keeps its files: the data root, and one account directory per
// alliance below it.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "syncclient/client.h"

namespace ostvald::companion {

inline constexpr const char* kDataDirEnv = "QUORVAN_DATA_DIR";

// The top of a source checkout of this program: it holds the build's module manifest
// (CMakeLists.txt beside cmake/modules.cmake).
bool IsSourceCheckout(const std::filesystem::path& dir);

// QUORVAN_DATA_DIR as it stands when set; else "data" in the working directory when that is
// a source checkout, or in the checkout the program was built in (the first checkout above
// the executable); else the user's data folder (platform::UserDataRoot).
base::Result<std::filesystem::path> DataDirectory();

// <data root>/accounts/<32 hex>: the first 16 bytes of the SHA-256 of the alliance scope in
// upper case. The scope is the user's alliance id, else the observer's, each trimmed.
base::Result<std::filesystem::path> AccountDataDirectory(const std::filesystem::path& data_root,
                                                         const syncclient::AuthorizedUser& user);

}  // namespace ostvald::companion

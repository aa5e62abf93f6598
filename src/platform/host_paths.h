// Places on the host that the companion's data root is derived from, and the folders it
// creates for itself.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace ostvald::platform {

// The running program's executable file, when the host can say.
std::optional<std::filesystem::path> ExecutablePath();

// The folder for the companion's data when neither the environment nor a source checkout
// names one. On Linux the per-user $XDG_DATA_HOME/quorvan-companion (default
// ~/.local/share/quorvan-companion), never a folder beside the installed program; on Windows
// the folder "data" beside the program.
base::Result<std::filesystem::path> UserDataRoot();

// Creates `dir` and its missing parents readable only by this user (0700; on Windows the
// new folders take the access rules of the folder they are made in). A folder that
// exists keeps its mode: it is never loosened, nor changed behind the user's back.
base::Status MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace ostvald::platform

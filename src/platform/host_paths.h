// Places on the host that the companion's data root is derived from, and the folders it
// creates for itself.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace ostvald::platform {

// The running program's executable file, when the host can say.
std::optional<std::filesystem::path> ExecutablePath();

// The per-user folder for the companion's data when neither the environment nor a source
// checkout names one: $XDG_DATA_HOME/quorvan-companion, default
// ~/.local/share/quorvan-companion. Never a folder beside the installed program.
base::Result<std::filesystem::path> UserDataRoot();

// Creates `dir` and its missing parents readable only by this user (0700). A folder that
// exists keeps its mode: it is never loosened, nor changed behind the user's back.
base::Status MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace ostvald::platform

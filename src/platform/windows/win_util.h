// Small helpers of the Windows platform layer: text conversion between UTF-8 and the
// system's UTF-16, the system's error texts, the System32 folder, and running a helper
// command without a console window.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostvald::platform::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// "<what>: <system message> (error <code>)" with the message in lower case at its start.
base::Error SystemError(std::string_view what, DWORD code);

// The system folder (C:\Windows\System32), from the system rather than the environment.
std::filesystem::path SystemDirectory();

// One command line argument quoted so that the program's argument parser reads it back
// unchanged.
std::wstring QuoteArgument(std::wstring_view arg);

// Runs `program` (a full path) with `args`, without a console window and with its window
// hidden, and collects standard output and standard error together.
struct CommandResult {
  DWORD exit_code = 0;
  std::string output;
};
base::Result<CommandResult> RunHidden(const std::filesystem::path& program, const std::vector<std::wstring>& args);

// Starts `program` (a full path) with `args` without a console window, inheriting no handle
// of this process (the listening socket, client connections and lock files stay here), and
// does not wait for it.
base::Status StartDetached(const std::filesystem::path& program, const std::vector<std::wstring>& args);

}  // namespace ostvald::platform::win

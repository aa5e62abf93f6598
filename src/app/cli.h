// The entry point: picks the sub-command from the first argument, parses its flags, runs
// it and turns its error into one line on standard error and an exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ostvald::app {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// `args` are the arguments after the program name.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ostvald::app

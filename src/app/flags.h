// Command-line flags in the conventional single-dash form: "-name value", "-name=value",
// a bare "-flag" for booleans, parsing stops at the first argument that is not a flag.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostvald::app {

// The error kind of "-h" / "-help" on a command line: the usage is printed, not an error.
inline constexpr base::ErrorKind kHelpRequested{"help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned reference stays valid for the life of the set.
  std::string& String(std::string name, std::string default_value, std::string help);
  bool& Bool(std::string name, bool default_value, std::string help);

  // Parses `args` (the arguments after the sub-command name). "-h" and "-help", unless
  // defined, fail with "flag: help requested" (kind kHelpRequested).
  base::Status Parse(const std::vector<std::string>& args);
  // Arguments left after the first non-flag argument.
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of NAME:" and each flag with its help text and default, one per two lines.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string help;
    std::string default_text;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name for the usage text
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

}  // namespace ostvald::app

// A program started by a test, with its standard output collected as it comes and its
// environment changed from the test's own: for driving the real ostvald-observer (and
// helpers like sleep) as separate processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ostvald::testsupport {

class ChildProcess {
 public:
  // `env`: NAME to value; a missing value (nullopt) removes NAME from the environment.
  // Standard input is /dev/null; standard error joins standard output when `merge_stderr`.
  static base::Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
      bool merge_stderr = true);
  ~ChildProcess();  // kills and collects a child that still runs

  pid_t pid() const { return pid_; }
  // The first line of output that starts with `prefix`, once it has arrived.
  base::Result<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout);
  // Everything printed so far.
  std::string Output() const;
  // The exit status (128 + signal for a killed child), once the child has ended.
  base::Result<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace ostvald::testsupport

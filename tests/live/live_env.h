// Shared helpers of the live tests: root checks, running the program, loopback TCP peers and
// temporary directories that clean up after themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ostvald::live_test {

// Whether `f` holds within `limit`, asked every 50 ms and once more at the end.
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

#define OSTVALD_REQUIRE_ROOT()                                                          \
  do {                                                                                  \
    if (!::ostvald::live_test::IsRoot()) GTEST_SKIP() << "needs root for live capture"; \
  } while (0)

bool IsRoot();

using testsupport::TempDir;

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs the ostvald-observer program with extra environment variables.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// Runs a shell command line; its exit status.
int Shell(const std::string& command);

// A listening TCP socket on `host`:`port` (0 picks a port).
class Listener {
 public:
  Listener(const std::string& host, int port);
  ~Listener();
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Accepts one connection; -1 on failure.
  int Accept() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connected TCP client; -1 on failure.
int Connect(const std::string& host, int port);
void SendAll(int fd, std::string_view data);

}  // namespace ostvald::live_test

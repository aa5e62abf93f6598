// The stand-in as a program, started the way the demo and a developer start it by hand.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "syncclient/client.h"

// POSIX leaves this declaration to the program; it is passed on so the child inherits the test's
// environment.
extern char** environ;

namespace ostvald::standin {
namespace {

TEST(StandinProgram, PrintsItsOriginServesHttpsAndStopsOnSigterm) {
  // The process id in the name keeps concurrent test runs out of each other's directories.
  const auto dir = std::filesystem::temp_directory_path() / ("ostvald-standin-" + std::to_string(::getpid()));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string tls_dir = dir.string();
  // With 0 the single poll below is expected to be authorized at once, with no pending answer
  // first.
  const char* argv[] = {OSTVALD_STANDIN_BINARY, "-tls-dir", tls_dir.c_str(), "-approve-after", "0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, OSTVALD_STANDIN_BINARY, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  FILE* lines = ::fdopen(out[0], "r");
  char line[256] = {0};
  // This read blocks until the child prints its line, so it also waits for startup. If the child
  // exits without printing, the pipe ends and the result is null.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  std::string origin = line;
  ASSERT_TRUE(origin.starts_with("listening on https://127.0.0.1:")) << origin;
  origin = origin.substr(std::string("listening on ").size());
  origin.pop_back();  // the line feed

  syncclient::ClientOptions options;
  options.ca_bundle = (dir / "cert.pem").string();
  const auto client = syncclient::Client::New(origin, options);
  const auto ctx = base::Context::Background();
  auto login = client.StartDeviceLogin(ctx);
  ASSERT_TRUE(login) << login.error().text();
  auto token = client.PollDeviceToken(ctx, login->device_code);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->status, "authorized");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by the signal itself would make WIFEXITED false, so the program has to catch SIGTERM and
  // exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(lines);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostvald::standin

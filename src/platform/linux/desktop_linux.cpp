// The desktop on Linux: xdg-open for web addresses, zenity or kdialog for the question when a
// display is there, the terminal otherwise.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/desktop.h"

extern char** environ;

namespace ostvald::platform {
namespace {

bool HasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// A child that gets /dev/null for standard input (and for standard output unless
// `out_fd` is given), /dev/null for standard error, and no other open file of ours: the
// listening socket, client connections and the instance lock stay with this process.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(base::ErrnoError("start", argv[0], rc));
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Finished {
  int exit_status;
  std::string output;
};

// Runs a dialog program and collects its standard output; nothing when it cannot start.
std::optional<Finished> RunDialog(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = Spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  Finished done{0, {}};
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (done.output.size() < 4096) done.output.append(buf, size_t(n));
  }
  ::close(fds[0]);
  done.exit_status = WaitExit(*pid);
  return done;
}

std::optional<DialogAnswer> AskWithZenity(std::string_view title, std::string_view text) {
  // The extra button reports itself by printing its label; OK and Cancel by the exit status.
  auto done = RunDialog({"zenity", "--question", "--no-markup", "--title", std::string(title), "--text",
                         std::string(text), "--ok-label", "Yes", "--cancel-label", "Cancel", "--extra-button",
                         "No"});
  if (!done) return std::nullopt;
  if (done->exit_status == 0) return DialogAnswer::kYes;
  if (base::TrimSpace(done->output) == "No") return DialogAnswer::kNo;
  return DialogAnswer::kClosed;
}

std::optional<DialogAnswer> AskWithKdialog(std::string_view title, std::string_view text) {
  auto done = RunDialog({"kdialog", "--title", std::string(title), "--yesnocancel", std::string(text)});
  if (!done) return std::nullopt;
  if (done->exit_status == 0) return DialogAnswer::kYes;
  if (done->exit_status == 1) return DialogAnswer::kNo;
  return DialogAnswer::kClosed;
}

DialogAnswer AskOnTerminal(std::string_view title, std::string_view text) {
  std::cerr << title << "\n\n" << text << "\n\nYes, No or Cancel? [y/n/c] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return DialogAnswer::kClosed;
  const std::string answer = base::LowerAscii(base::TrimSpace(line));
  if (answer == "y" || answer == "yes") return DialogAnswer::kYes;
  if (answer == "n" || answer == "no") return DialogAnswer::kNo;
  return DialogAnswer::kClosed;
}

}  // namespace

base::Status OpenUrl(std::string_view url) {
  if (!IsOpenableUrl(url)) return base::Fail("refusing to open a URL that is not an absolute http(s) address");
  auto pid = Spawn({"xdg-open", std::string(url)}, -1);
  if (!pid) return std::unexpected(pid.error());
  // The opener is not waited for, only reaped, so that it leaves no zombie behind.
  std::thread([p = *pid] { WaitExit(p); }).detach();
  return base::Ok();
}

DialogAnswer AskYesNoCancel(std::string_view title, std::string_view text) {
  if (HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY")) {
    if (auto answer = AskWithZenity(title, text)) return *answer;
    if (auto answer = AskWithKdialog(title, text)) return *answer;
  }
  if (::isatty(STDIN_FILENO) == 1) return AskOnTerminal(title, text);
  return DialogAnswer::kUnavailable;
}

}  // namespace ostvald::platform

/*
 * Runs a program in a process of its own and collects what it prints while the test goes on. Start
 * spawns the child with its output on a pipe, then a reader thread moves the bytes into output_
 * under mu_ and wakes WaitForLine. The child's end is tracked apart from its output: Wait polls
 * for it and keeps the result in exit_status_, which Running and Signal consult first. That field
 * has no lock, so those three calls belong on one thread.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

extern char** environ;

namespace ostvald::testsupport {

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
    bool merge_stderr) {
  std::vector<std::string> environment;
  // Inherited entries named in env are dropped here, whether they are to be replaced or removed,
  // so an override does not stand beside the old value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) environment.push_back(name + "=" + *value);

  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; the dup2 copies
  // made below lose the flag and stay open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe for", argv[0], errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The child gets its own process group, so that a terminal's Ctrl+C reaches only the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  // posix_spawnp returns its error number, so the message below uses rc, not errno.
  const int rc = posix_spawnp(&child->pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(base::ErrnoError("start", argv[0], rc));
  }
  child->out_fd_ = fds[0];
  ChildProcess* self = child.get();
  // The thread drains the pipe even when nobody waits, so a talkative child does not block on a
  // full one.
  child->reader_ = std::thread([self] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(self->out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Locked after the read, so a silent child does not hold up Output.
      std::lock_guard lock(self->mu_);
      if (n <= 0) {
        self->eof_ = true;
        self->grew_.notify_all();
        return;
      }
      self->output_.append(buf, size_t(n));
      self->grew_.notify_all();
    }
  });
  return child;
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  // Closing the descriptor has to wait until the reader is done with it.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

base::Result<std::string> ChildProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t start = 0;
    // Each wake-up scans from the beginning and considers complete lines only: "rea" without its
    // newline does not match yet.
    for (size_t eol; (eol = output_.find('\n', start)) != std::string::npos; start = eol + 1) {
      const std::string line = output_.substr(start, eol - start);
      if (line.starts_with(prefix)) return line;
    }
    if (eof_) return base::Fail("output ended without a line starting with \"" + std::string(prefix) + "\": " + output_);
    if (grew_.wait_until(lock, until) == std::cv_status::timeout)
      return base::Fail("no line starting with \"" + std::string(prefix) + "\" in time; output so far: " + output_);
  }
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

// A zero timeout makes one check. The status is kept because waitpid hands it over once. Exit code
// 3 gives 3; a child ended by SIGKILL gives 128 + 9 = 137.
base::Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(base::ErrnoError("wait for", std::to_string(pid_), errno));
    if (std::chrono::steady_clock::now() >= until) return base::Fail("process " + std::to_string(pid_) + " still runs");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::Running() {
  if (exit_status_) return false;
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::Signal(int signal) {
  // Once the child is collected, its pid may belong to another process.
  if (!exit_status_) ::kill(pid_, signal);
}

}  // namespace ostvald::testsupport

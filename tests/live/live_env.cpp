/*
 * Runs programs and shell commands for the live tests and gives them IPv4 TCP peers. RunProgram
 * sends both output streams to files in a temporary directory and reads them back once the shell
 * has returned. A Listener already listens when its constructor ends, so Connect can succeed
 * before Accept is called. Listen and send errors are recorded as test failures, while a failed
 * Connect only returns -1.
 */
#include "live_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostvald::live_test {

bool IsRoot() { return geteuid() == 0; }

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  TempDir io;
  std::string cmd = "env";
  // The shell gets these in single quotes, so no name, value or argument may contain one; env adds
  // them to the inherited environment.
  for (const auto& [k, v] : env) cmd += " '" + k + "=" + v + "'";
  cmd += std::string(" ") + OSTVALD_BINARY;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + (io.path() / "out").string() + " 2>" + (io.path() / "err").string();
  ProgramRun run;
  int status = std::system(cmd.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(io.path() / "out");
  run.err = Slurp(io.path() / "err");
  return run;
}

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Listener::Listener(const std::string& host, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
    ADD_FAILURE() << "listen on " << host << ":" << port << ": " << strerror(errno);
    return;
  }
  // With port 0 the kernel has picked one, which getsockname reads back; after a failed bind or
  // listen port_ stays 0.
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << strerror(errno);
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ostvald::live_test

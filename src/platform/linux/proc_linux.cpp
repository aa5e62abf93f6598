#include "platform/linux/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include "base/files.h"
#include "platform/process.h"
#include "base/text.h"

extern char** environ;

namespace ostvald::platform::procfs {
namespace {

// The last path component, for both separators: a game under Wine may carry a Windows path
// in argv[0].
std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ReadLink(const std::filesystem::path& p) {
  char buf[4096];
  ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Up to the first zero byte or line feed of a small file; empty when it cannot be read.
std::string ReadFirstField(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view s(buf, static_cast<size_t>(n));
  return std::string(s.substr(0, s.find_first_of(std::string_view("\0\n", 2))));
}

// A zombie has exited and only waits for its parent to collect its status; it no longer
// runs, whatever its name.
bool HasExited(const std::filesystem::path& process_dir) {
  std::string stat = ReadFirstField(process_dir / "stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

template <typename T>
bool ParseHex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The kernel prints addresses as native 32-bit words of the network-order bytes, so copying
// the parsed words back gives the address bytes on any host.
bool ParseProcAddr(std::string_view hex, bool ipv6, std::string& host) {
  const size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t v;
    if (!ParseHex(hex.substr(w * 8, 8), v)) return false;
    std::memcpy(bytes + w * 4, &v, 4);
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return false;
  host = buf;
  return true;
}

bool ParseEndpoint(std::string_view s, bool ipv6, std::string& host, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseProcAddr(s.substr(0, colon), ipv6, host) && ParseHex(s.substr(colon + 1), port);
}

// A native word of /proc/net/route as the host-order value of the address bytes it holds.
bool ParseRouteWord(std::string_view hex, uint32_t& out) {
  uint32_t v;
  if (!ParseHex(hex, v)) return false;
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return true;
}

constexpr uint32_t kRouteUp = 0x0001;
constexpr uint32_t kRouteReject = 0x0200;

}  // namespace

base::Result<std::vector<ProcessNames>> ListProcesses(const std::filesystem::path& proc_root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc_root.c_str()), closedir);
  if (!dir) return std::unexpected(base::ErrnoError("open", proc_root, errno));
  std::vector<ProcessNames> out;
  errno = 0;
  while (dirent* e = readdir(dir.get())) {
    int pid = 0;
    std::string_view name(e->d_name);
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    std::filesystem::path dir_path = proc_root / name;
    if (HasExited(dir_path)) continue;
    ProcessNames p;
    p.pid = pid;
    p.comm = ReadFirstField(dir_path / "comm");
    std::string exe = ReadLink(dir_path / "exe");
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    p.exe = BaseName(exe);
    p.argv0 = BaseName(ReadFirstField(dir_path / "cmdline"));
    out.push_back(std::move(p));
    errno = 0;
  }
  if (errno != 0) return std::unexpected(base::ErrnoError("read", proc_root, errno));
  return out;
}

bool IsGameProcess(const ProcessNames& p) {
  return base::EqualFoldAscii(p.comm, kGameImage) || base::EqualFoldAscii(p.exe, kGameImage) ||
         base::EqualFoldAscii(p.argv0, kGameImage);
}

std::vector<uint64_t> SocketInodes(const std::filesystem::path& proc_root, int pid) {
  std::vector<uint64_t> out;
  std::filesystem::path fd_dir = proc_root / std::to_string(pid) / "fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fd_dir.c_str()), closedir);
  if (!dir) return out;
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::string target = ReadLink(fd_dir / e->d_name);
    std::string_view t(target);
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    t = t.substr(8, t.size() - 9);
    uint64_t inode = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), inode);
    if (ec == std::errc() && ptr == t.data() + t.size()) out.push_back(inode);
  }
  return out;
}

std::vector<TcpSocket> ParseTcpTable(std::string_view text, bool ipv6) {
  std::vector<TcpSocket> out;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 10 || !f[0].ends_with(":")) return;  // the heading, or a short line
    TcpSocket s;
    if (!ParseEndpoint(f[1], ipv6, s.local_host, s.local_port)) return;
    if (!ParseEndpoint(f[2], ipv6, s.remote_host, s.remote_port)) return;
    if (!ParseHex(f[3], s.state)) return;
    auto [ptr, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), s.inode);
    if (ec != std::errc() || ptr != f[9].data() + f[9].size()) return;
    out.push_back(std::move(s));
  });
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "0:0:0:0:0:0:0:1" || host == "::ffff:127.0.0.1";
}

std::optional<std::string> RouteInterfaceV4(std::string_view route_text, uint32_t addr) {
  std::optional<std::string> best;
  int best_len = -1;
  uint32_t best_metric = 0;
  ForEachLine(route_text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 8) return;
    uint32_t dest, flags, mask;
    uint32_t metric = 0;  // the one decimal column
    auto [ptr, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
    if (!ParseRouteWord(f[1], dest) || !ParseHex(f[3], flags) || ec != std::errc() ||
        ptr != f[6].data() + f[6].size() || !ParseRouteWord(f[7], mask)) {
      return;  // the heading
    }
    if ((flags & kRouteUp) == 0 || (flags & kRouteReject) != 0) return;
    if ((addr & mask) != (dest & mask)) return;
    int len = std::popcount(mask);
    if (len > best_len || (len == best_len && metric < best_metric)) {
      best = std::string(f[0]);
      best_len = len;
      best_metric = metric;
    }
  });
  return best;
}

std::optional<std::string> DefaultRouteInterfaceV6(std::string_view ipv6_route_text) {
  std::optional<std::string> best;
  uint32_t best_metric = 0;
  ForEachLine(ipv6_route_text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 10) return;
    uint32_t prefix_len, metric, flags;
    if (!ParseHex(f[1], prefix_len) || !ParseHex(f[5], metric) || !ParseHex(f[8], flags)) return;
    if (prefix_len != 0 || (flags & kRouteUp) == 0 || (flags & kRouteReject) != 0 || f[9] == "lo") return;
    if (!best || metric < best_metric) {
      best = std::string(f[9]);
      best_metric = metric;
    }
  });
  return best;
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("run command: no program");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe for", argv[0], errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(SpawnError(argv[0], rc));
  }
  CommandResult result;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::ErrnoError("wait for", argv[0], errno));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

base::Error SpawnError(const std::string& program, int err) {
  base::Error e = base::ErrnoError("run", program, err);
  if (err == ENOMEM || err == EAGAIN) return base::Error::Mark(kOutOfMemory, std::move(e));
  return e;
}

base::Result<bool> GameRunningFrom(const std::filesystem::path& proc_root, const std::vector<std::string>& ps_argv) {
  // The process table is the first source; when it can be listed its answer is final.
  if (auto procs = ListProcesses(proc_root)) {
    return std::any_of(procs->begin(), procs->end(), IsGameProcess);
  }
  // Then the process-listing command, one name per line.
  std::optional<base::Error> failure;
  std::string output;
  if (auto run = RunCommand(ps_argv); !run) {
    failure = run.error();
  } else if (run->exit_status != 0) {
    failure = base::Error(fmt::format("exit status {}", run->exit_status));
    output = run->output;
  } else {
    bool running = false;
    ForEachLine(run->output, [&](std::string_view line) {
      std::vector<std::string_view> f = Fields(line);
      if (f.size() == 1 && base::EqualFoldAscii(f[0], kGameImage)) running = true;
    });
    return running;
  }
  if (ErrLooksOutOfMemory(&*failure)) {
    return base::WrapFail("could not confirm whether Ostvald is closed", *failure);
  }
  return base::Failf("could not confirm whether Ostvald is closed: {}: {}", failure->text(), base::TrimSpace(output));
}

}  // namespace ostvald::platform::procfs

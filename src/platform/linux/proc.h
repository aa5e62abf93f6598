// Readers of the kernel's process and network tables under /proc, with the root as a
// parameter so that tests can point them at a prepared tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostvald::platform::procfs {

// One process with the names it goes by: comm, and the base names of exe and argv[0]
// (each may be empty when it cannot be read, for example for another user's process).
struct ProcessNames {
  int pid = 0;
  std::string comm;
  std::string exe;
  std::string argv0;
};

// Every process in `proc_root`; an error only when the table itself cannot be listed.
base::Result<std::vector<ProcessNames>> ListProcesses(const std::filesystem::path& proc_root);

bool IsGameProcess(const ProcessNames& p);

// The socket inodes among the open files of a process; unreadable processes give none.
std::vector<uint64_t> SocketInodes(const std::filesystem::path& proc_root, int pid);

// One row of /proc/net/tcp or tcp6.
struct TcpSocket {
  std::string local_host;  // "127.0.0.1", "::1", "10.0.0.2", "::ffff:127.0.0.1"
  uint16_t local_port = 0;
  std::string remote_host;
  uint16_t remote_port = 0;
  int state = 0;  // 1 established
  uint64_t inode = 0;
};
// The rows of a table's text; lines that do not parse are skipped.
std::vector<TcpSocket> ParseTcpTable(std::string_view text, bool ipv6);
bool IsLoopbackHost(std::string_view host);

// The interface of the most specific usable IPv4 route to `addr` (host order) from the text
// of /proc/net/route, or of the IPv6 default route from /proc/net/ipv6_route.
std::optional<std::string> RouteInterfaceV4(std::string_view route_text, uint32_t addr);
std::optional<std::string> DefaultRouteInterfaceV6(std::string_view ipv6_route_text);

// Runs a program (no shell) with standard output and error collected together.
struct CommandResult {
  int exit_status = -1;
  std::string output;
};
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);
// The error of a command that could not be started (`err` from posix_spawn): marked
// kOutOfMemory when the system is out of memory or of processes (ENOMEM, EAGAIN).
base::Error SpawnError(const std::string& program, int err);

// The game check from the process table under `proc_root`, falling back to `ps_argv`.
base::Result<bool> GameRunningFrom(const std::filesystem::path& proc_root, const std::vector<std::string>& ps_argv);

}  // namespace ostvald::platform::procfs

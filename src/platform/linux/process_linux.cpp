// The game and companion checks from the kernel's process table (/proc), with `ps` as the
// second source, and the game's connections from the kernel's TCP tables.
#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "platform/linux/proc.h"
#include "platform/process.h"

namespace ostvald::platform {
namespace {

const std::filesystem::path kProc = "/proc";

}  // namespace

base::Result<bool> GameRunningUncached() { return procfs::GameRunningFrom(kProc, {"ps", "-eo", "comm="}); }

base::Result<std::vector<uint16_t>> OstvaldRemotePorts() {
  auto tcp4 = base::ReadFile(kProc / "net/tcp");
  if (!tcp4) return std::unexpected(tcp4.error());
  std::vector<procfs::TcpSocket> sockets = procfs::ParseTcpTable(*tcp4, false);
  // A kernel without IPv6 has no tcp6 table; that only means no IPv6 connections.
  if (auto tcp6 = base::ReadFile(kProc / "net/tcp6")) {
    std::vector<procfs::TcpSocket> more = procfs::ParseTcpTable(*tcp6, true);
    sockets.insert(sockets.end(), more.begin(), more.end());
  } else if (!tcp6.error().Is(base::ErrorKind::kNotFound)) {
    return std::unexpected(tcp6.error());
  }

  // Sockets of the game's processes; a process table that cannot be read gives none.
  std::set<uint64_t> game_inodes;
  if (auto procs = procfs::ListProcesses(kProc)) {
    for (const procfs::ProcessNames& p : *procs) {
      if (!procfs::IsGameProcess(p)) continue;
      for (uint64_t inode : procfs::SocketInodes(kProc, p.pid)) game_inodes.insert(inode);
    }
  }

  constexpr int kEstablished = 1;
  std::set<uint16_t> ports;
  for (const procfs::TcpSocket& s : sockets) {
    if (s.state != kEstablished || !game_inodes.contains(s.inode)) continue;
    if (procfs::IsLoopbackHost(s.local_host) || procfs::IsLoopbackHost(s.remote_host)) continue;
    ports.insert(s.remote_port);
  }
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

int CompanionProcessCount() {
  auto procs = procfs::ListProcesses(kProc);
  if (!procs) return 0;
  auto matches = [](std::string_view original) {
    const std::string name = base::LowerAscii(original);
    bool companion = name.find("companion") != std::string::npos && name.find("companion-diag") == std::string::npos;
    return companion || name.find("quorvan") != std::string::npos;
  };
  return static_cast<int>(std::count_if(procs->begin(), procs->end(), [&](const procfs::ProcessNames& p) {
    return matches(p.comm) || matches(p.exe) || matches(p.argv0);
  }));
}

}  // namespace ostvald::platform

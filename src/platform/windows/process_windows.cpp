// The game and companion checks from the Toolhelp process snapshot, with tasklist.exe as
// the second source, and the game's connections from the system's TCP tables, with
// "netstat -ano" as the second source. Helper commands run without a console window.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/listings.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {
namespace {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string image;  // UTF-8
};

base::Result<std::vector<ProcessEntry>> SnapshotProcesses() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return std::unexpected(win::SystemError("process snapshot", GetLastError()));
  }
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL more = Process32FirstW(snapshot, &entry);
  if (!more) {
    const DWORD code = GetLastError();
    CloseHandle(snapshot);
    return std::unexpected(win::SystemError("process snapshot", code));
  }
  while (more) {
    out.push_back({entry.th32ProcessID, win::Narrow(entry.szExeFile)});
    more = Process32NextW(snapshot, &entry);
  }
  CloseHandle(snapshot);
  return out;
}

bool IsGameImage(std::string_view image) { return base::LowerAscii(image) == base::LowerAscii(kGameImage); }

// tasklist.exe in the system folder, filtered to the game, in CSV form without a heading.
base::Result<win::CommandResult> RunTasklist() {
  return win::RunHidden(win::SystemDirectory() / L"tasklist.exe",
                        {L"/FI", L"IMAGENAME eq " + win::Widen(kGameImage), L"/FO", L"CSV", L"/NH"});
}

// The exit status as the error tests see it: the NTSTATUS of a crashed helper in hex.
base::Error ExitError(DWORD code) {
  // tasklist ends with this status when the system has reached its commit limit.
  constexpr DWORD kCommitmentLimit = 0xC000012D;
  return base::Error(code >= 0xC0000000 ? fmt::format("exit status 0x{:08X}", code) : fmt::format("exit status {}", code),
                     code == kCommitmentLimit ? kOutOfMemory : base::ErrorKind::kNone);
}

base::Result<std::set<uint32_t>> GamePidsFromSnapshot() {
  auto processes = SnapshotProcesses();
  if (!processes) return std::unexpected(processes.error());
  std::set<uint32_t> pids;
  for (const ProcessEntry& p : *processes) {
    if (IsGameImage(p.image)) pids.insert(p.pid);
  }
  return pids;
}

// The remote ports of the established connections of `pids` in one family's owner table.
base::Status CollectTcpTable(ULONG family, const std::set<uint32_t>& pids, std::set<uint16_t>& ports) {
  std::vector<unsigned char> buffer(16 * 1024);
  DWORD size = DWORD(buffer.size());
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read; a few tries settle it.
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + 4096), size = DWORD(buffer.size());
  }
  if (rc != NO_ERROR) return std::unexpected(win::SystemError("read the TCP table", rc));
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwState != MIB_TCP_STATE_ESTAB || !pids.contains(row.dwOwningPid)) continue;
      // Addresses are in network order: 127.0.0.1 reads 0x0100007F.
      if (row.dwLocalAddr == 0x0100007F || row.dwRemoteAddr == 0x0100007F) continue;
      ports.insert(ntohs(static_cast<u_short>(row.dwRemotePort)));
    }
  } else {
    static constexpr UCHAR kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (row.dwState != MIB_TCP_STATE_ESTAB || !pids.contains(row.dwOwningPid)) continue;
      if (std::equal(row.ucLocalAddr, row.ucLocalAddr + 16, kLoopback6) ||
          std::equal(row.ucRemoteAddr, row.ucRemoteAddr + 16, kLoopback6))
        continue;
      ports.insert(ntohs(static_cast<u_short>(row.dwRemotePort)));
    }
  }
  return base::Ok();
}

base::Result<std::vector<uint16_t>> RemotePortsFromTables(const std::set<uint32_t>& pids) {
  std::set<uint16_t> ports;
  if (auto s = CollectTcpTable(AF_INET, pids, ports); !s) return std::unexpected(s.error());
  if (auto s = CollectTcpTable(AF_INET6, pids, ports); !s) return std::unexpected(s.error());
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

base::Result<std::vector<uint16_t>> RemotePortsFromNetstat() {
  auto netstat = win::RunHidden(win::SystemDirectory() / L"netstat.exe", {L"-ano", L"-p", L"TCP"});
  if (!netstat) return std::unexpected(netstat.error());
  if (netstat->exit_code != 0) return base::WrapFail("netstat", ExitError(netstat->exit_code));
  std::set<uint32_t> pids;
  if (auto tasklist = RunTasklist(); tasklist && listings::TasklistRunSucceeded(int(tasklist->exit_code), tasklist->output)) {
    pids = listings::TasklistGamePids(tasklist->output);
  }
  return listings::NetstatRemotePorts(netstat->output, pids);
}

}  // namespace

base::Result<bool> GameRunningUncached() {
  // The process snapshot is the first source; when it can be taken its answer is final.
  if (auto pids = GamePidsFromSnapshot()) return !pids->empty();

  // Then the task list.
  auto run = RunTasklist();
  std::optional<base::Error> failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else if (!listings::TasklistRunSucceeded(int(run->exit_code), run->output)) {
    failure = ExitError(run->exit_code);
    output = run->output;
  } else {
    return listings::TasklistShowsGame(run->output);
  }
  if (ErrLooksOutOfMemory(&*failure)) {
    return base::WrapFail("could not confirm whether Ostvald is closed", *failure);
  }
  return base::Failf("could not confirm whether Ostvald is closed: {}: {}", failure->text(), base::TrimSpace(output));
}

base::Result<std::vector<uint16_t>> OstvaldRemotePorts() {
  if (auto pids = GamePidsFromSnapshot()) {
    if (auto ports = RemotePortsFromTables(*pids)) return ports;
  }
  return RemotePortsFromNetstat();
}

int CompanionProcessCount() {
  auto processes = SnapshotProcesses();
  if (!processes) return 0;
  return int(std::count_if(processes->begin(), processes->end(), [](const ProcessEntry& p) {
    const std::string name = base::LowerAscii(p.image);
    const bool companion = name.find("companion") != std::string::npos && name.find("companion-diag") == std::string::npos;
    return companion || name.find("quorvan") != std::string::npos;
  }));
}

}  // namespace ostvald::platform

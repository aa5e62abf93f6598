// Process identity on Windows: a handle to the process answers whether it still runs, when
// it started and which program file it runs. Windows has no polite request to end a process
// that has no window, so ending one is TerminateProcess; the companion asks the running
// instance to close through its own API before it comes to this.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sys_file.h"
#include "platform/host_paths.h"
#include "platform/process_identity.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle OpenPid(int pid, DWORD access) {
  return UniqueHandle(OpenProcess(access, FALSE, DWORD(pid)));
}

std::optional<std::filesystem::path> ImagePath(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  DWORD n = DWORD(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &n)) return std::nullopt;
  return std::filesystem::path(buffer.substr(0, n));
}

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

}  // namespace

int OwnProcessId() { return int(GetCurrentProcessId()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  UniqueHandle h = OpenPid(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

base::Result<base::Time> ProcessStartTime(int pid) {
  if (pid <= 0) return base::Fail("invalid pid");
  UniqueHandle h = OpenPid(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!h) return std::unexpected(win::SystemError("open process " + std::to_string(pid), GetLastError()));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
    return std::unexpected(win::SystemError("process times of " + std::to_string(pid), GetLastError()));
  const uint64_t ticks = (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  if (ticks < kUnixEpochTicks) return base::Fail("process start time is before 1970");
  const uint64_t since = ticks - kUnixEpochTicks;
  return base::Time::FromUnix(int64_t(since / 10000000), int64_t(since % 10000000) * 100);
}

bool RunsThisProgram(int pid) {
  if (pid <= 0) return false;
  UniqueHandle h = OpenPid(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!h) return false;
  auto theirs = ImagePath(h.get());
  auto ours = ExecutablePath();
  if (!theirs || !ours) return false;
  auto their_file = base::StatPath(*theirs);
  auto our_file = base::StatPath(*ours);
  if (their_file && our_file) return their_file->device == our_file->device && their_file->inode == our_file->inode;
  // A file that cannot be opened (replaced by an update) is compared by its name, which
  // Windows compares without regard to case.
  return CompareStringOrdinal(theirs->c_str(), -1, ours->c_str(), -1, TRUE) == CSTR_EQUAL;
}

base::Status TerminateProcess(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return base::Fail("invalid pid");
  UniqueHandle h = OpenPid(pid, PROCESS_TERMINATE | SYNCHRONIZE);
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return base::Ok();  // no such process: gone already
    return std::unexpected(win::SystemError("terminate process " + std::to_string(pid), err));
  }
  if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return base::Ok();
  if (!::TerminateProcess(h.get(), 1)) {
    const DWORD err = GetLastError();
    if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return base::Ok();
    return std::unexpected(win::SystemError("terminate process " + std::to_string(pid), err));
  }
  // Ending is asynchronous: wait (up to the grace time) until it has happened.
  WaitForSingleObject(h.get(), DWORD(grace.count() < 0 ? 0 : grace.count()));
  return base::Ok();
}

}  // namespace ostvald::platform

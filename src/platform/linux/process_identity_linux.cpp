// Process identity from /proc: the stat line for state and start time, the exe link for the
// program file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/process_identity.h"

namespace ostvald::platform {
namespace {

std::filesystem::path ProcDir(int pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

// The fields after the command name of /proc/PID/stat (the name is in parentheses and may
// itself hold spaces and parentheses, so the last ')' ends it). Field 3, the state, is the
// first one returned.
base::Result<std::vector<std::string_view>> StatFields(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return base::Fail("process stat line has no command name");
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

base::Result<int64_t> BootTimeSeconds() {
  auto text = base::ReadFile("/proc/stat");
  if (!text) return std::unexpected(text.error());
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return base::Fail("/proc/stat has no boot time");
  int64_t btime = 0;
  const char* begin = text->data() + at + 7;
  if (std::from_chars(begin, text->data() + text->size(), btime).ec != std::errc())
    return base::Fail("/proc/stat boot time does not read");
  return btime;
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

std::optional<FileId> Identify(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The exe link's target with the kernel's " (deleted)" mark removed: a program replaced by
// an update still names the path it was started from.
std::string ExeLinkPath(int pid) {
  char buf[4096];
  const ssize_t n = ::readlink((ProcDir(pid) / "exe").c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

int OwnProcessId() { return int(::getpid()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = base::ReadFile(ProcDir(pid) / "stat");
  if (!stat) return false;
  auto fields = StatFields(*stat);
  // A zombie has exited and only waits for its parent to collect it.
  return fields && !fields->empty() && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

base::Result<base::Time> ProcessStartTime(int pid) {
  if (pid <= 0) return base::Fail("invalid pid");
  auto stat = base::ReadFile(ProcDir(pid) / "stat");
  if (!stat) return std::unexpected(stat.error());
  auto fields = StatFields(*stat);
  if (!fields) return std::unexpected(fields.error());
  // starttime is field 22 of the line, the 20th after the command name.
  constexpr size_t kStartTime = 22 - 3;
  if (fields->size() <= kStartTime) return base::Fail("process stat line is too short");
  uint64_t ticks = 0;
  const std::string_view f = (*fields)[kStartTime];
  if (std::from_chars(f.data(), f.data() + f.size(), ticks).ec != std::errc())
    return base::Fail("process start time does not read");
  auto boot = BootTimeSeconds();
  if (!boot) return std::unexpected(boot.error());
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return base::Fail("clock tick rate unknown");
  const int64_t whole = int64_t(ticks / uint64_t(hz));
  const int64_t nanos = int64_t(ticks % uint64_t(hz)) * 1000000000 / hz;
  return base::Time::FromUnix(*boot + whole, nanos);
}

bool RunsThisProgram(int pid) {
  if (pid <= 0) return false;
  auto theirs = Identify(ProcDir(pid) / "exe");
  auto ours = Identify("/proc/self/exe");
  if (theirs && ours && theirs->dev == ours->dev && theirs->ino == ours->ino) return true;
  const std::string their_path = ExeLinkPath(pid);
  return !their_path.empty() && their_path == ExeLinkPath(OwnProcessId());
}

base::Status TerminateProcess(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return base::Fail("invalid pid");
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return base::Ok();
    return std::unexpected(base::ErrnoError("terminate process", std::to_string(pid), errno));
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (!ProcessAlive(pid)) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(base::ErrnoError("kill process", std::to_string(pid), errno));
  return base::Ok();
}

}  // namespace ostvald::platform

#include "storage/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace ostvald::storage {

namespace fs = std::filesystem;

namespace {

// What the holder wrote into the lock file: "pid 1234, replay", or "" when unreadable.
std::string Holder(int fd) {
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, size_t(n));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = ' ';
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Result<DataRootLock> DataRootLock::Acquire(const fs::path& root, std::string_view command, bool wait,
                                                 const WaitNotice& on_wait) {
  const fs::path dir = root.empty() ? fs::path(".") : root;
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapFail("lock data folder", std::move(st.error()));
  const fs::path file = dir / std::string(kDataRootLockName);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::WrapFail("lock data folder", base::ErrnoError("open", file, errno));
  DataRootLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::WrapFail("lock data folder", base::ErrnoError("lock", file, errno));
    std::string who = Holder(fd);
    if (who.empty()) who = "process unknown";
    const std::string busy =
        fmt::format("data folder {} is in use by another ostvald-observer command ({})", dir.string(), who);
    if (!wait) return base::Failf("{}; try again when it has finished", busy);
    if (on_wait) on_wait(busy + "; waiting for it to finish…");
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return base::WrapFail("lock data folder", base::ErrnoError("lock", file, errno));
    }
  }
  const std::string me = fmt::format("pid {}, {}\n", ::getpid(), command);
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, me.data(), me.size(), 0);
  return lock;
}

DataRootLock::~DataRootLock() {
  if (fd_ < 0) return;
  // Emptied first, so a process that finds the file later does not name a finished holder.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);  // releases the lock
}

}  // namespace ostvald::storage

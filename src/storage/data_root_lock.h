// The exclusive lock one command holds on a data root across processes. Two commands that
// write into one data folder at once (two replays, a replay and an import) would re-import
// each other's session file and mix their counts; with the lock the second waits for the
// first, or is refused. The lock is the platform's exclusive file lock on a file in the root,
// so the system releases it when its holder dies, however it dies.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"

namespace ostvald::storage {

inline constexpr std::string_view kDataRootLockName = ".ostvald-observer.lock";

class DataRootLock {
 public:
  // Called once, before waiting, with a line that says who holds the lock.
  using WaitNotice = std::function<void(const std::string&)>;

  // Takes the lock on `root` (created with mode 0700 when missing) for `command` (a word that
  // the holder's messages show, such as "replay"). When another process holds it: with
  // `wait`, tells `on_wait` and waits until it is free; without, fails with
  // "data folder <root> is in use by another ostvald-observer command (<who>); ...".
  static base::Result<DataRootLock> Acquire(const std::filesystem::path& root, std::string_view command, bool wait,
                                            const WaitNotice& on_wait = {});

  DataRootLock(DataRootLock&&) noexcept = default;
  DataRootLock& operator=(DataRootLock&&) = delete;
  DataRootLock(const DataRootLock&) = delete;
  DataRootLock& operator=(const DataRootLock&) = delete;
  // Empties the lock file (a process that finds it later must not name a finished holder),
  // then releases the lock.
  ~DataRootLock();

 private:
  explicit DataRootLock(platform::ExclusiveFileLock lock) : lock_(std::move(lock)) {}
  std::optional<platform::ExclusiveFileLock> lock_;
};

}  // namespace ostvald::storage

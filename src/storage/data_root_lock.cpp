/*
 * Takes an exclusive platform lock on a file in the data root and turns a busy lock into either a
 * refusal or a polling wait. The lock itself decides which command goes on; the text in the file
 * is only a note for other commands' messages. Acquire writes that note once it holds the lock,
 * and the destructor empties it before the lock goes, so a waiting command can briefly find it
 * blank and then reports "process unknown".
 */
#include "storage/data_root_lock.h"

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/sys_file.h"
#include "base/text.h"

namespace ostvald::storage {

namespace fs = std::filesystem;

namespace {

// How often a waiting command tries the lock again.
constexpr auto kRetry = std::chrono::milliseconds(100);

// What the holder wrote into the lock file: "pid 1234, replay", or "" when unreadable.
std::string Holder(const fs::path& file) {
  // At most 127 bytes are used, and bytes outside printable ASCII become spaces below, so the note
  // cannot break the message line.
  std::string text = base::ReadFile(file).value_or("").substr(0, 127);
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
  auto taken = platform::ExclusiveFileLock::TryAcquire(file);
  if (!taken) return base::WrapFail("lock data folder", std::move(taken.error()));
  if (!*taken) {
    std::string who = Holder(file);
    if (who.empty()) who = "process unknown";
    const std::string busy =
        fmt::format("data folder {} is in use by another ostvald-observer command ({})", dir.string(), who);
    if (!wait) return base::Failf("{}; try again when it has finished", busy);
    if (on_wait) on_wait(busy + "; waiting for it to finish…");
    // Two outcomes end the loop: an error leaves `taken` without a value, and success puts a lock
    // inside the optional.
    while (taken && !*taken) {
      std::this_thread::sleep_for(kRetry);
      taken = platform::ExclusiveFileLock::TryAcquire(file);
    }
    if (!taken) return base::WrapFail("lock data folder", std::move(taken.error()));
  }
  DataRootLock lock(std::move(**taken));
  // Like everything else under the root, the lock file is its owner's, whoever made it first.
  if (const auto st = base::StatPath(file); st && st->owned_by_user && (st->permissions & 077) != 0)
    (void)base::ChmodPath(file, st->permissions & 0700);
  (void)lock.lock_->Rewrite(fmt::format("pid {}, {}\n", base::ProcessId(), command));
  return lock;
}

DataRootLock::~DataRootLock() {
  if (lock_) (void)lock_->Rewrite("");
}

}  // namespace ostvald::storage

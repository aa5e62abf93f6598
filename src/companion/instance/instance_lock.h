// The instance lock: the file "companion-instance.json" in the data root that names the
// companion serving it (process id, session URL, session token, start time), and the
// exclusive advisory lock a serving companion holds on that file for its whole life. The
// advisory lock, not the file's content, decides whether a companion runs: a file that
// nobody holds is stale, whatever it says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"

namespace ostvald::companion {

struct InstanceLock {
  int pid = 0;
  std::string url;    // "http://127.0.0.1:PORT/"
  std::string token;  // 48 lowercase hex characters
  std::string started_at;  // local time with offset, whole seconds
};

std::filesystem::path InstanceLockPath(const std::filesystem::path& data_dir);
// Decodes the file; url and token lose surrounding white space.
base::Result<InstanceLock> ReadInstanceLock(const std::filesystem::path& data_dir);
std::string EncodeInstanceLock(const InstanceLock& lock);

// The URL with surrounding white space removed and a "/" at its end; empty stays empty.
std::string InstanceBaseUrl(std::string_view raw);
// Only "http://127.0.0.1:PORT/" and "http://localhost:PORT/" name a companion's session:
// a lock file naming anything else is never fetched from, posted to or opened.
bool IsLocalSessionUrl(std::string_view url);
bool IsSessionToken(std::string_view token);

// The lock a companion holds while it serves.
class InstanceClaim {
 public:
  // Takes the advisory lock without waiting. Nothing when another companion holds it. Once
  // taken, stale content is cleared at once, so that nobody mistakes it for this process's.
  static base::Result<std::optional<InstanceClaim>> TryClaim(const std::filesystem::path& data_dir);

  // Writes pid, url and token with the current time (writeInstanceLock).
  base::Status Publish(int pid, std::string url, std::string token);
  // Removes the file when it is unreadable or names this pid or none, then lets the lock go
  // (clearInstanceLock).
  void Clear(int pid);

 private:
  explicit InstanceClaim(platform::ExclusiveFileLock lock) : lock_(std::move(lock)) {}
  std::optional<platform::ExclusiveFileLock> lock_;
};

}  // namespace ostvald::companion

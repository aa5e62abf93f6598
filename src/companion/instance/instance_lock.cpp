#include "companion/instance/instance_lock.h"

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "companion/local_time.h"
#include "companion/service/version.h"
#include "platform/host_paths.h"

namespace ostvald::companion {

std::filesystem::path InstanceLockPath(const std::filesystem::path& data_dir) {
  return data_dir / "companion-instance.json";
}

base::Result<InstanceLock> ReadInstanceLock(const std::filesystem::path& data_dir) {
  const auto path = InstanceLockPath(data_dir);
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = base::ParseJson(*text);
  if (!parsed) return base::WrapFail("decode " + path.string(), parsed.error());
  if (!parsed->is_object()) return base::Fail("decode " + path.string() + ": not an object");
  const base::Json& pid = base::JsonMember(*parsed, "pid");
  InstanceLock lock;
  lock.pid = pid.is_number_integer() && pid.get<int64_t>() > 0 && pid.get<int64_t>() <= INT32_MAX
                 ? int(pid.get<int64_t>())
                 : 0;
  lock.url = std::string(TrimSpace(base::JsonString(*parsed, "url")));
  lock.token = std::string(TrimSpace(base::JsonString(*parsed, "token")));
  lock.started_at = base::JsonString(*parsed, "startedAt");
  return lock;
}

std::string EncodeInstanceLock(const InstanceLock& lock) {
  base::JsonWriter w(2);
  w.BeginObject()
      .Field("pid", lock.pid)
      .Field("url", lock.url)
      .Field("token", lock.token)
      .Field("startedAt", lock.started_at)
      .EndObject();
  return w.Take() + "\n";
}

std::string InstanceBaseUrl(std::string_view raw) {
  std::string url(TrimSpace(raw));
  if (!url.empty() && !url.ends_with('/')) url += '/';
  return url;
}

bool IsLocalSessionUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://127.0.0.1:")) {
    rest = url.substr(17);
  } else if (url.starts_with("http://localhost:")) {
    rest = url.substr(17);
  } else {
    return false;
  }
  if (!rest.ends_with('/')) return false;
  rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 5 || rest.front() == '0') return false;
  int port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

bool IsSessionToken(std::string_view token) {
  if (token.size() != 48) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::optional<InstanceClaim>> InstanceClaim::TryClaim(const std::filesystem::path& data_dir) {
  if (auto s = platform::MakePrivateDirs(data_dir); !s) return std::unexpected(s.error());
  auto lock = platform::ExclusiveFileLock::TryAcquire(InstanceLockPath(data_dir));
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::optional<InstanceClaim>();
  if (auto s = (*lock)->Rewrite(""); !s) return std::unexpected(s.error());
  return std::optional<InstanceClaim>(InstanceClaim(std::move(**lock)));
}

base::Status InstanceClaim::Publish(int pid, std::string url, std::string token) {
  if (!lock_) return base::Fail("instance lock not held");
  InstanceLock info{pid, std::move(url), std::move(token), FormatLocalRfc3339(base::Now())};
  return lock_->Rewrite(EncodeInstanceLock(info));
}

void InstanceClaim::Clear(int pid) {
  if (!lock_) return;
  const auto dir = lock_->path().parent_path();
  auto current = ReadInstanceLock(dir);
  if (!current || pid <= 0 || current->pid == 0 || current->pid == pid) {
    lock_->RemoveAndRelease();
  }
  lock_.reset();
}

}  // namespace ostvald::companion

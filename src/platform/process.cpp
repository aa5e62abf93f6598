#include "platform/process.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace ostvald::platform {
namespace {

constexpr size_t kProcErrCut = 160;

}  // namespace

base::Result<bool> GameRunningCached() {
  static GameCheckCache cache(GameRunningUncached);
  return cache.Get();
}

base::Status RequireOstvaldClosed() {
  base::Result<bool> running = GameRunningCached();
  if (!running) return base::WrapFail("could not confirm Ostvald is closed", running.error());
  if (*running) return base::Fail("Close Ostvald completely before starting capture.");
  return base::Ok();
}

namespace {

#ifdef _WIN32
// tasklist fails with this status when the system has reached its commit limit.
constexpr std::string_view kOutOfMemoryNotice =
    "Windows commitment limit while checking processes (0xC000012D) — capture continues";
bool LooksOutOfMemory(const std::string& lower) { return lower.find("c000012d") != std::string::npos; }
#else
// ps cannot be started when the system is out of memory or of processes (the spawn fails
// with ENOMEM or EAGAIN).
constexpr std::string_view kOutOfMemoryNotice =
    "out of memory while checking processes (ps could not be started) — capture continues";
bool LooksOutOfMemory(const std::string& lower) {
  return lower.find("cannot allocate memory") != std::string::npos ||
         lower.find("resource temporarily unavailable") != std::string::npos;
}
#endif

}  // namespace

bool ErrLooksOutOfMemory(const base::Error* err) {
  return err != nullptr && LooksOutOfMemory(base::LowerASCII(err->text()));
}

std::string SanitizeProcErr(const base::Error* err) {
  if (err == nullptr) return "";
  if (ErrLooksOutOfMemory(err)) return std::string(kOutOfMemoryNotice);
  const std::string& text = err->text();
  if (text.size() <= kProcErrCut) return text;
  return text.substr(0, kProcErrCut) + "…";
}

}  // namespace ostvald::platform

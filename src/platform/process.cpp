/*
 * Answers whether the game is running, reusing recent checks, and turns that answer or a check's
 * error into what the user sees.
 */
#include "platform/process.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace ostvald::platform {
namespace {

constexpr size_t kProcErrCut = 160;

}  // namespace

base::Result<bool> GameRunningCached() {
  // One cache for the whole process, built on the first call, so all callers share the same recent
  // answer.
  static GameCheckCache cache(GameRunningUncached);
  return cache.Get();
}

base::Status RequireOstvaldClosed() {
  base::Result<bool> running = GameRunningCached();
  // A failed check blocks the start just as a running game does; only a definite "not running"
  // passes.
  if (!running) return base::WrapFail("could not confirm Ostvald is closed", running.error());
  if (*running) return base::Fail("Close Ostvald completely before starting capture.");
  return base::Ok();
}

namespace {

#ifdef _WIN32
constexpr std::string_view kOutOfMemoryNotice =
    "Windows commitment limit while checking processes (0xC000012D) — capture continues";
#else
constexpr std::string_view kOutOfMemoryNotice =
    "out of memory while checking processes (ps could not be started) — capture continues";
#endif

}  // namespace

bool ErrLooksOutOfMemory(const base::Error* err) {
  return err != nullptr && err->Is(kOutOfMemory);
}

std::string SanitizeProcErr(const base::Error* err) {
  if (err == nullptr) return "";
  if (ErrLooksOutOfMemory(err)) return std::string(kOutOfMemoryNotice);
  const std::string& text = err->text();
  // Sizes are in bytes: a text of exactly 160 is returned whole, one of 161 is cut.
  if (text.size() <= kProcErrCut) return text;
  return text.substr(0, kProcErrCut) + "…";
}

}  // namespace ostvald::platform

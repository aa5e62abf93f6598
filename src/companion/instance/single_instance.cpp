/*
 * Settles what a second start does while another companion holds the instance lock of a data root.
 * ResolveExistingInstance tries to claim the lock; without a claim it reads and verifies the
 * holder's lock, asks the user through the host's callbacks and, for a new season, has the holder
 * close, waits for it to go and claims again. The process behind a lock is judged afresh by
 * IsLockOwnerRunning at each step, because a pid can pass to another process between two looks.
 * The waits for a published session and for an exit run on a steady clock, so wall clock changes
 * do not stretch or cut them.
 */
#include "companion/instance/single_instance.h"

#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time.h"
#include "companion/http_fetch.h"
#include "platform/desktop.h"
#include "platform/process_identity.h"

namespace ostvald::companion {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The lock's start time has whole seconds and the process start time about one second of
// precision: a companion may appear to have started up to that much after its lock.
constexpr std::chrono::seconds kStartTimeSlack{2};

void Sleep(milliseconds d) { std::this_thread::sleep_for(d); }

// An empty result means the lock passed. The checks on the lock's own fields come before the
// process lookup, and the first one that fails gives the text that ends up in the start's error
// message.
std::string VerifyProblem(const InstanceLock& lock) {
  if (!IsLocalSessionUrl(lock.url)) return "its session URL is not a local companion address";
  if (!IsSessionToken(lock.token)) return "its session token is malformed";
  if (lock.pid == platform::OwnProcessId()) return "it names this process";
  if (!IsLockOwnerRunning(lock)) return "its process is not a running companion";
  return {};
}

}  // namespace

std::string InstanceChoiceText(const InstanceLock& lock) {
  if (!lock.url.empty()) {
    return "QUORVAN PC App is already running.\n\nCurrent session:\n" + lock.url + "\n\n" + "Yes = Open it\n" +
           "No = Start a new season\n" + "Cancel = Quit";
  }
  return "QUORVAN PC App is already running.\n\nYes = Open it (reuse the current session URL)\nNo = Start a new "
         "season (safely close the old session, then reopen on a new port)\nCancel = Quit";
}

InstanceChoice AskInstanceChoiceDialog(const InstanceLock& lock) {
  switch (platform::AskYesNoCancel("QUORVAN PC App", InstanceChoiceText(lock))) {
    case platform::DialogAnswer::kYes: return InstanceChoice::kOpen;
    // Started without a desktop or a terminal (a launcher, a service): the user is shown
    // the companion that runs, never left with nothing.
    case platform::DialogAnswer::kUnavailable: return InstanceChoice::kOpen;
    case platform::DialogAnswer::kNo: return InstanceChoice::kNewSeason;
    case platform::DialogAnswer::kClosed: break;
  }
  return InstanceChoice::kQuit;
}

// The start time guards against a reused pid: a process that got the number later started after
// the lock was written. For a lock written at 10:00:00, a start at 10:00:01.4 is accepted and one
// at 10:00:03 is not. A time that cannot be parsed or read counts as not running.
bool IsLockOwnerRunning(const InstanceLock& lock) {
  if (!platform::ProcessAlive(lock.pid) || !platform::RunsThisProgram(lock.pid)) return false;
  auto written = base::ParseRfc3339(lock.started_at);
  auto started = platform::ProcessStartTime(lock.pid);
  return written && started && *started <= written->Add(kStartTimeSlack);
}

LiveInstance ReadLiveInstance(const std::filesystem::path& data_dir, milliseconds patience) {
  const auto until = Clock::now() + patience;
  LiveInstance live;
  for (;;) {
    auto lock = ReadInstanceLock(data_dir);
    if (!lock) {
      live.problem = lock.error().text();
    } else if (lock->url.empty() && lock->pid == 0) {
      live.problem = "it has not published its session yet";
    } else if (std::string problem = VerifyProblem(*lock); !problem.empty()) {
      live.problem = problem;
    } else {
      live.lock = *lock;
      live.problem.clear();
      return live;
    }
    // The deadline is checked after an attempt, so even zero patience reads the lock once. On
    // giving up, the problem of the last attempt is returned.
    if (Clock::now() >= until) return live;
    Sleep(milliseconds(100));
  }
}

bool InstanceResponding(const std::string& url) {
  const std::string base = InstanceBaseUrl(url);
  if (!IsLocalSessionUrl(base)) return false;
  FetchRequest request;
  request.url = base + "api/status";
  request.timeout = milliseconds(1200);
  request.direct = true;
  request.max_body = size_t(64) << 20;
  auto reply = Fetch(base::Context::Background(), request);
  // An error such as 404 still proves that something listens and answers; a 500 or a failed fetch
  // counts as silence.
  return reply && reply->status >= 200 && reply->status <= 499;
}

base::Status RequestInstanceClose(const InstanceLock& lock) {
  const std::string base = InstanceBaseUrl(lock.url);
  if (base.empty() || lock.token.empty()) return base::Fail("existing session is missing close credentials");
  if (!IsLocalSessionUrl(base)) return base::Fail("existing session URL is not a local companion address");
  FetchRequest request;
  request.method = "POST";
  request.url = base + "api/close";
  request.headers = {"X-QUORVAN-Token: " + lock.token};
  request.timeout = milliseconds(5000);
  request.direct = true;
  auto reply = Fetch(base::Context::Background(), request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 300) return base::Ok();
  return base::Failf("close returned HTTP {}", reply->status);
}

// Exit needs both signs at once: no answer on the URL and no running owner. With probes that fail
// immediately, rounds fall at about 0, 250, 500, 750 and 1000 ms; the first notes the silence, and
// the one at 1000 ms is the first past 800 ms and ends the process.
base::Status WaitForInstanceExit(const InstanceLock& lock, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> silent_since;
  // Only a process proven to be the lock's companion is ever ended.
  auto end_it = [&] {
    // The owner is proven again right before ending it, since the pid may have changed hands after
    // the last look. The result is dropped because what counts is the check that follows each
    // call.
    if (IsLockOwnerRunning(lock)) (void)platform::TerminateProcess(lock.pid);
    Sleep(milliseconds(200));
  };
  while (Clock::now() < deadline) {
    const bool responding = InstanceResponding(lock.url);
    const bool running = IsLockOwnerRunning(lock);
    if (responding) {
      // One answer restarts the count, so only unbroken silence leads to a forced end.
      silent_since.reset();
    } else if (!running) {
      return base::Ok();
    } else if (!silent_since) {
      silent_since = Clock::now();
    } else if (Clock::now() - *silent_since >= milliseconds(800)) {
      end_it();
      if (!IsLockOwnerRunning(lock) && !InstanceResponding(lock.url)) return base::Ok();
    }
    Sleep(milliseconds(250));
  }
  // Past the deadline, a companion that still answers is left running and the wait fails. A silent
  // one is ended here even if its silence has not yet lasted 800 ms.
  if (InstanceResponding(lock.url)) return base::Fail("the existing session did not exit in time");
  if (!IsLockOwnerRunning(lock)) return base::Ok();
  end_it();
  if (!IsLockOwnerRunning(lock)) return base::Ok();
  return base::Fail("the existing session process is still running");
}

base::Result<Resolution> ResolveExistingInstance(const std::filesystem::path& data_dir, const InstanceHost& host) {
  auto claim = InstanceClaim::TryClaim(data_dir);
  if (!claim) return std::unexpected(claim.error());
  // The outer result tells whether the attempt worked, the inner optional whether this process got
  // the lock.
  if (*claim) return Resolution{std::move(*claim), {}, false};

  // Another companion holds the lock; it publishes its session once it listens.
  LiveInstance live = ReadLiveInstance(data_dir, milliseconds(3000));
  if (!live.lock) {
    return base::Failf("another companion holds {} but its lock could not be verified: {}",
                       InstanceLockPath(data_dir).string(), live.problem);
  }
  const InstanceLock& lock = *live.lock;
  switch (host.ask_choice(lock)) {
    case InstanceChoice::kQuit: return Resolution{std::nullopt, InstanceBaseUrl(lock.url), false};
    case InstanceChoice::kOpen: {
      if (auto s = host.open_url(InstanceBaseUrl(lock.url)); !s) return std::unexpected(s.error());
      return Resolution{std::nullopt, InstanceBaseUrl(lock.url), true};
    }
    case InstanceChoice::kNewSeason: break;
  }

  // A failed close request does not stop the replacement: the companion may already be on its way
  // out. Only the wait decides, and the request's error is told just when the wait fails too.
  const base::Status closed = RequestInstanceClose(lock);
  if (auto waited = WaitForInstanceExit(lock, milliseconds(20000)); !waited) {
    if (!closed) {
      return base::Failf("could not safely close the existing session: {} ({})", closed.error().text(),
                         waited.error().text());
    }
    return base::WrapFail("could not safely close the existing session", waited.error());
  }
  // The old companion is gone, so its advisory lock is free (or about to be).
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Up to 50 tries, 100 ms apart, give the lock about five seconds to come free.
    claim = InstanceClaim::TryClaim(data_dir);
    if (!claim) return std::unexpected(claim.error());
    if (*claim) break;
    Sleep(milliseconds(100));
  }
  if (!*claim) return base::Fail("could not safely close the existing session: its instance lock is still held");
  (void)base::WriteFileAtomic(data_dir / "season_reset.flag", "1\n", 0600);
  // The season reset flag is written only once the claim is held, and failing to write it does not
  // stop the start.
  return Resolution{std::move(*claim), {}, false};
}

}  // namespace ostvald::companion

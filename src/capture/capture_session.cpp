#include "capture/capture_session.h"

#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace ostvald::capture {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the session and the capture task share. The task may outlive the session when the
// capture does not stop in time, so everything it touches lives here.
struct captureTask {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<base::Status> result;
  filterMailbox updates;

  void setReady() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  void setResult(base::Status st) {
    {
      std::lock_guard lock(mu);
      result = std::move(st);
    }
    cv.notify_all();
  }
  // Waits up to `d` for the result; nothing when it did not come.
  std::optional<base::Status> waitResult(SteadyClock::duration d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return result.has_value(); });
    return result;
  }
};

enum class wake { kTime, kCancelled, kResult, kReady };

// The first of: the capture's result, its ready signal (when watched), the user's stop, the time.
wake waitFirst(const base::Context& ctx, captureTask& task, SteadyClock::duration d, bool watchReady) {
  const auto deadline = SteadyClock::now() + d;
  std::unique_lock lock(task.mu);
  for (;;) {
    if (task.result) return wake::kResult;
    if (watchReady && task.ready) return wake::kReady;
    if (ctx.Done()) return wake::kCancelled;
    const auto now = SteadyClock::now();
    if (now >= deadline) return wake::kTime;
    // The stop request has no condition variable of its own: look at it often.
    task.cv.wait_for(lock, std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

base::Error resultError(const base::Status& st) {
  return st ? base::Error("capture ended") : st.error();
}

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

}  // namespace

bool filterMailbox::Put(std::string filter) {
  std::lock_guard lock(mu_);
  slot_ = std::move(filter);
  return true;
}

std::optional<std::string> filterMailbox::Take() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::string rawCaptureName(base::Time start) {
  const base::CivilDate d = start.Date();
  const int s = start.SecondOfDay();
  return fmt::format("ostvald-{:04}{:02}{:02}T{:02}{:02}{:02}Z.pcap", d.year, d.month, d.day, s / 3600, s / 60 % 60,
                     s % 60);
}

base::Status removeSensitiveRaw(const std::string& path, int attempts, std::chrono::milliseconds retry) {
  base::Status last;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) std::this_thread::sleep_for(retry);
    last = base::RemoveFile(path);
    if (last) return last;
  }
  return last;
}

base::Status captureWithContext(const base::Context& ctx, const captureRequest& req, const captureHooks& hooks) {
  const captureTimings& t = hooks.timings;
  auto logf = [&](const std::string& line) {
    if (req.logf) req.logf(line);
  };
  auto phase = [&](const std::string& line) {
    logf(line);
    if (req.beforeFinalize) req.beforeFinalize(line);
  };

  if (auto st = hooks.requireOstvaldClosed(); !st) return st;
  auto device = hooks.defaultNpcapDevice();
  if (!device) return std::unexpected(device.error());
  if (auto st = base::MakeDirs(req.rawDir, 0700); !st) return st;
  const std::string raw = (std::filesystem::path(req.rawDir) / rawCaptureName(base::Now())).string();
  auto removeRaw = [&] { return removeSensitiveRaw(raw, t.removeAttempts, t.removeRetry); };
  auto removeRawUnlessKept = [&] {
    if (!req.keepRaw) (void)removeRaw();
  };

  const base::Context capCtx = base::Context::WithCancel(base::Context::Background());
  auto task = std::make_shared<captureTask>();
  std::string filter = hooks.captureFilterFor({});

  logf("Initializing capture — checking network interface, opening Npcap, installing filter…");
  logf("Adapter: " + *device);
  logf("Filter: " + filter);

  std::thread worker([task, capCtx, device = *device, filter, raw, run = hooks.captureWithReady] {
    task->setResult(run(capCtx, device, filter, raw, &task->updates, [task] { task->setReady(); }));
  });
  // Every way out cancels the capture. A capture that stopped is joined; one that did not
  // stop in time is left to finish on its own (it only holds the shared task).
  struct stopper {
    base::Context ctx;
    std::shared_ptr<captureTask> task;
    std::thread& worker;
    std::chrono::milliseconds grace;
    ~stopper() {
      ctx.Cancel();
      if (task->waitResult(grace)) {
        worker.join();
      } else {
        worker.detach();
      }
    }
  } stop{capCtx, task, worker, t.exitTimeout};
  auto stopCapture = [&] {
    capCtx.Cancel();
    return task->waitResult(t.exitTimeout);
  };

  switch (waitFirst(ctx, *task, t.readyTimeout, true)) {
    case wake::kResult: {
      removeRawUnlessKept();
      return base::WrapFail("Npcap initialization failed", resultError(*task->result));
    }
    case wake::kCancelled: {
      stopCapture();
      if (auto st = removeRaw(); !st) {
        return base::WrapFail("capture cancelled, but temporary raw capture could not be deleted", st.error());
      }
      return base::Ok();
    }
    case wake::kTime:
      stopCapture();
      removeRawUnlessKept();
      return base::Fail("Npcap did not become ready in time (adapter open / filter install)");
    case wake::kReady:
      break;
  }

  logf("Ready — Open Ostvald now. Passiveive capture is listening for the login packet.");
  if (req.rawReady) req.rawReady(raw);

  // Waiting for the game.
  bool lastCheckFailed = false;
  for (;;) {
    auto running = hooks.gameRunningCached();
    if (running && *running) break;
    if (!running) {
      if (!lastCheckFailed) {
        logf("Ostvald process check temporarily unavailable — keeping Ready and waiting (" +
             hooks.sanitizeProcErr(running.error()) + ")");
      }
      lastCheckFailed = true;
    } else {
      lastCheckFailed = false;
    }
    switch (waitFirst(ctx, *task, t.poll, false)) {
      case wake::kCancelled:
        stopCapture();
        if (auto st = removeRaw(); !st) {
          return base::WrapFail("capture stopped, but temporary raw capture could not be deleted", st.error());
        }
        logf("Capture stopped before Ostvald opened; no game data was stored");
        return base::Ok();
      case wake::kResult:
        removeRawUnlessKept();
        return base::WrapFail("capture stopped while waiting for Ostvald", resultError(*task->result));
      default:
        break;
    }
  }

  logf("Ostvald detected — listening for its login identity");
  std::string enrolledUID = req.uid;
  bool stopped = false;
  int failures = 0;
  std::optional<SteadyClock::time_point> lastProbe;
  for (;;) {
    auto running = hooks.gameRunningCached();
    if (running && !*running) break;
    if (!running) {
      ++failures;
      if (failures == 1 || failures % t.warnEvery == 0) {
        logf("Ostvald process check temporarily unavailable — keeping capture active (" +
             hooks.sanitizeProcErr(running.error()) + ")");
      }
    } else {
      if (auto ports = hooks.ostvaldRemotePorts()) {
        std::string wanted = hooks.captureFilterFor(*ports);
        if (wanted != filter) {
          filter = wanted;
          (void)task->updates.Take();
          if (task->updates.Put(filter)) logf("Game connection changed — now listening for " + filter);
        }
      }
      if (enrolledUID.empty() && req.identityReady &&
          (!lastProbe || SteadyClock::now() - *lastProbe > t.identityProbe)) {
        lastProbe = SteadyClock::now();
        auto id = hooks.probeObserverIdentity(raw, req.expectedServer, req.expectedAllianceTag);
        if (!id && id.error().text().find("refusing enrollment") != std::string::npos) {
          stopCapture();
          removeRawUnlessKept();
          return std::unexpected(id.error());
        }
        if (id) {
          if (auto st = req.identityReady(*id); !st) {
            stopCapture();
            removeRawUnlessKept();
            return base::WrapFail("enroll observed game UID", st.error());
          }
          enrolledUID = id->UID;
          logf("Verified game UID enrolled with QUORVAN");
        }
      }
      failures = 0;
    }
    const wake w = waitFirst(ctx, *task, t.poll, false);
    if (w == wake::kCancelled) {
      stopped = true;
      break;
    }
    if (w == wake::kResult) {
      removeRawUnlessKept();
      return base::WrapFail("capture stopped while Ostvald was running", resultError(*task->result));
    }
  }

  logf(stopped ? "STOP requested — finalizing packets captured so far" : "Ostvald exited — finalizing local capture");

  phase("Stopping Npcap capture…");
  auto t0 = SteadyClock::now();
  auto result = stopCapture();
  if (!result) {
    removeRawUnlessKept();
    return base::Fail("Npcap did not exit within 8s after STOP — capture handle may be stuck");
  }
  if (!*result) {
    removeRawUnlessKept();
    return base::WrapFail("npcap shutdown", result->error());
  }
  logf(fmt::format("Npcap closed ({:.1f}s)", secondsSince(t0)));

  t0 = SteadyClock::now();
  phase("Stopping live decoder…");
  logf(fmt::format("Live decoder stopped ({:.1f}s)", secondsSince(t0)));

  phase("Checking observed login identity…");
  t0 = SteadyClock::now();
  if (!enrolledUID.empty()) {
    auto id = hooks.probeObserverIdentity(raw, req.expectedServer, req.expectedAllianceTag);
    logf(id ? "Login identity observed in capture file" : "Login check: " + id.error().text());
  } else {
    auto id = hooks.probeObserverIdentity(raw, req.expectedServer, req.expectedAllianceTag);
    if (!id) {
      removeRawUnlessKept();
      return std::unexpected(id.error());
    }
    if (!req.identityReady) {
      removeRawUnlessKept();
      return base::Fail("game UID enrollment callback is unavailable");
    }
    if (auto st = req.identityReady(*id); !st) {
      removeRawUnlessKept();
      return base::WrapFail("enroll observed game UID", st.error());
    }
    enrolledUID = id->UID;
    logf("Verified game UID enrolled with QUORVAN");
  }
  logf(fmt::format("Login check done ({:.1f}s)", secondsSince(t0)));

  phase("Finalizing decoded observations…");
  t0 = SteadyClock::now();
  if (auto st = hooks.finalizeCapture(raw, req.out, enrolledUID, req.alliance, req.expectedServer,
                                      req.expectedAllianceTag);
      !st) {
    if (req.keepRaw) {
      logf("WARNING: decode failed; sensitive raw capture retained by explicit -keep-raw option: " + raw);
    } else if (auto rm = removeRaw(); !rm) {
      return base::Failf("{}; also could not delete sensitive raw capture {}: {}", st.error().text(), raw,
                         rm.error().text());
    } else {
      logf("Decode failed; sensitive raw capture was deleted");
    }
    return st;
  }
  logf(fmt::format("Finalize finished ({:.1f}s)", secondsSince(t0)));
  if (req.keepRaw) {
    logf("WARNING: sensitive raw capture retained locally: " + raw);
  } else if (auto rm = removeRaw(); !rm) {
    return base::WrapFail(fmt::format("decoded successfully but could not delete sensitive raw capture {}", raw),
                          rm.error());
  } else {
    logf("Sensitive raw capture deleted after local decoding");
  }
  phase("Capture complete");
  logf("Local own-alliance observations: " + req.out);
  return base::Ok();
}

}  // namespace ostvald::capture

#include "capture/capture_session.h"

#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "capture/identity_errors.h"

namespace ostvald::capture {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the session and the capture task share. The task may outlive the session when the
// capture does not stop in time, so everything it touches lives here.
struct CaptureTask {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<base::Status> result;
  FilterMailbox updates;

  void SetReady() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
  void SetResult(base::Status st) {
    {
      std::lock_guard lock(mu);
      result = std::move(st);
    }
    cv.notify_all();
  }
  // Waits up to `d` for the result; nothing when it did not come.
  std::optional<base::Status> WaitResult(SteadyClock::duration d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return result.has_value(); });
    return result;
  }
};

enum class Wake { kTime, kCancelled, kResult, kReady };

// The first of: the capture's result, its ready signal (when watched), the user's stop, the time.
Wake WaitFirst(const base::Context& ctx, CaptureTask& task, SteadyClock::duration d, bool watch_ready) {
  const auto deadline = SteadyClock::now() + d;
  std::unique_lock lock(task.mu);
  for (;;) {
    if (task.result) return Wake::kResult;
    if (watch_ready && task.ready) return Wake::kReady;
    if (ctx.Done()) return Wake::kCancelled;
    const auto now = SteadyClock::now();
    if (now >= deadline) return Wake::kTime;
    // The stop request has no condition variable of its own: look at it often.
    task.cv.wait_for(lock, std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

base::Error ResultError(const base::Status& st) {
  return st ? base::Error("capture ended") : st.error();
}

double SecondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

}  // namespace

std::string RawCaptureName(base::Time start) {
  const base::CivilDate d = start.Date();
  const int s = start.SecondOfDay();
  return fmt::format("ostvald-{:04}{:02}{:02}T{:02}{:02}{:02}Z.pcap", d.year, d.month, d.day, s / 3600, s / 60 % 60,
                     s % 60);
}

base::Status RemoveSensitiveRaw(const std::string& path, int attempts, std::chrono::milliseconds retry) {
  base::Status last;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) std::this_thread::sleep_for(retry);
    last = base::RemoveFile(path);
    if (last) return last;
  }
  return last;
}

base::Status CaptureWithContext(const base::Context& ctx, const CaptureRequest& req, const CaptureHooks& hooks) {
  const CaptureTimings& t = hooks.timings;
  auto logf = [&](const std::string& line) {
    if (req.logf) req.logf(line);
  };
  auto phase = [&](const std::string& line) {
    logf(line);
    if (req.before_finalize) req.before_finalize(line);
  };

  if (auto st = hooks.require_ostvald_closed(); !st) return st;
  auto device = hooks.default_npcap_device();
  if (!device) return std::unexpected(device.error());
  if (auto st = base::MakeDirs(req.raw_dir, 0700); !st) return st;
  const std::string raw = (std::filesystem::path(req.raw_dir) / RawCaptureName(base::Now())).string();
  auto remove_raw = [&] { return RemoveSensitiveRaw(raw, t.remove_attempts, t.remove_retry); };
  auto remove_raw_unless_kept = [&] {
    if (!req.keep_raw) (void)remove_raw();
  };

  const base::Context cap_ctx = base::Context::WithCancel(base::Context::Background());
  auto task = std::make_shared<CaptureTask>();
  std::string filter = hooks.capture_filter_for({});

  logf("Initializing capture — checking network interface, opening Npcap, installing filter…");
  logf("Adapter: " + *device);
  logf("Filter: " + filter);

  std::thread worker([task, cap_ctx, device = *device, filter, raw, run = hooks.capture_with_ready] {
    task->SetResult(run(cap_ctx, device, filter, raw, &task->updates, [task] { task->SetReady(); }));
  });
  // Every way out cancels the capture. A capture that stopped is joined; one that did not
  // stop in time is left to finish on its own (it only holds the shared task).
  struct Stopper {
    base::Context ctx;
    std::shared_ptr<CaptureTask> task;
    std::thread& worker;
    std::chrono::milliseconds grace;
    ~Stopper() {
      ctx.Cancel();
      if (task->WaitResult(grace)) {
        worker.join();
      } else {
        worker.detach();
      }
    }
  } stop{cap_ctx, task, worker, t.exit_timeout};
  auto stop_capture = [&] {
    cap_ctx.Cancel();
    return task->WaitResult(t.exit_timeout);
  };

  switch (WaitFirst(ctx, *task, t.ready_timeout, true)) {
    case Wake::kResult: {
      remove_raw_unless_kept();
      return base::WrapFail("Npcap initialization failed", ResultError(*task->result));
    }
    case Wake::kCancelled: {
      stop_capture();
      if (auto st = remove_raw(); !st) {
        return base::WrapFail("capture cancelled, but temporary raw capture could not be deleted", st.error());
      }
      return base::Ok();
    }
    case Wake::kTime:
      stop_capture();
      remove_raw_unless_kept();
      return base::Fail("Npcap did not become ready in time (adapter open / filter install)");
    case Wake::kReady:
      break;
  }

  logf("Ready — Open Ostvald now. Passive capture is listening for the login packet.");
  if (req.raw_ready) req.raw_ready(raw);

  // Waiting for the game.
  bool last_check_failed = false;
  for (;;) {
    auto running = hooks.game_running_cached();
    if (running && *running) break;
    if (!running) {
      if (!last_check_failed) {
        logf("Ostvald process check temporarily unavailable — keeping Ready and waiting (" +
             hooks.sanitize_proc_err(running.error()) + ")");
      }
      last_check_failed = true;
    } else {
      last_check_failed = false;
    }
    switch (WaitFirst(ctx, *task, t.poll, false)) {
      case Wake::kCancelled:
        stop_capture();
        if (auto st = remove_raw(); !st) {
          return base::WrapFail("capture stopped, but temporary raw capture could not be deleted", st.error());
        }
        logf("Capture stopped before Ostvald opened; no game data was stored");
        return base::Ok();
      case Wake::kResult:
        remove_raw_unless_kept();
        return base::WrapFail("capture stopped while waiting for Ostvald", ResultError(*task->result));
      default:
        break;
    }
  }

  logf("Ostvald detected — listening for its login identity");
  std::string enrolled_uid = req.uid;
  bool stopped = false;
  int failures = 0;
  std::optional<SteadyClock::time_point> last_probe;
  for (;;) {
    auto running = hooks.game_running_cached();
    if (running && !*running) break;
    if (!running) {
      ++failures;
      if (failures == 1 || failures % t.warn_every == 0) {
        logf("Ostvald process check temporarily unavailable — keeping capture active (" +
             hooks.sanitize_proc_err(running.error()) + ")");
      }
    } else {
      if (auto ports = hooks.ostvald_remote_ports()) {
        std::string wanted = hooks.capture_filter_for(*ports);
        if (wanted != filter) {
          filter = wanted;
          task->updates.Put(filter);
          logf("Game connection changed — now listening for " + filter);
        }
      }
      if (enrolled_uid.empty() && req.identity_ready &&
          (!last_probe || SteadyClock::now() - *last_probe > t.identity_probe)) {
        last_probe = SteadyClock::now();
        auto id = hooks.probe_observer_identity(raw, req.expected_server, req.expected_alliance_tag);
        if (!id && id.error().Is(kEnrollmentRefused)) {
          stop_capture();
          remove_raw_unless_kept();
          return std::unexpected(id.error());
        }
        if (id) {
          if (auto st = req.identity_ready(*id); !st) {
            stop_capture();
            remove_raw_unless_kept();
            return base::WrapFail("enroll observed game UID", st.error());
          }
          enrolled_uid = id->uid;
          logf("Verified game UID enrolled with QUORVAN");
        }
      }
      failures = 0;
    }
    const Wake w = WaitFirst(ctx, *task, t.poll, false);
    if (w == Wake::kCancelled) {
      stopped = true;
      break;
    }
    if (w == Wake::kResult) {
      remove_raw_unless_kept();
      return base::WrapFail("capture stopped while Ostvald was running", ResultError(*task->result));
    }
  }

  logf(stopped ? "STOP requested — finalizing packets captured so far" : "Ostvald exited — finalizing local capture");

  phase("Stopping Npcap capture…");
  auto t0 = SteadyClock::now();
  auto result = stop_capture();
  if (!result) {
    remove_raw_unless_kept();
    return base::Fail("Npcap did not exit within 8s after STOP — capture handle may be stuck");
  }
  if (!*result) {
    remove_raw_unless_kept();
    return base::WrapFail("npcap shutdown", result->error());
  }
  logf(fmt::format("Npcap closed ({:.1f}s)", SecondsSince(t0)));

  // The companion stops its live decoder inside the phase callback; a console capture runs
  // none, so it has no such phase to report.
  if (req.before_finalize) {
    t0 = SteadyClock::now();
    phase("Stopping live decoder…");
    logf(fmt::format("Live decoder stopped ({:.1f}s)", SecondsSince(t0)));
  }

  phase("Checking observed login identity…");
  t0 = SteadyClock::now();
  if (!enrolled_uid.empty()) {
    auto id = hooks.probe_observer_identity(raw, req.expected_server, req.expected_alliance_tag);
    logf(id ? "Login identity observed in capture file" : "Login check: " + id.error().text());
  } else {
    auto id = hooks.probe_observer_identity(raw, req.expected_server, req.expected_alliance_tag);
    if (!id) {
      remove_raw_unless_kept();
      return std::unexpected(id.error());
    }
    if (!req.identity_ready) {
      remove_raw_unless_kept();
      return base::Fail("game UID enrollment callback is unavailable");
    }
    if (auto st = req.identity_ready(*id); !st) {
      remove_raw_unless_kept();
      return base::WrapFail("enroll observed game UID", st.error());
    }
    enrolled_uid = id->uid;
    logf("Verified game UID enrolled with QUORVAN");
  }
  logf(fmt::format("Login check done ({:.1f}s)", SecondsSince(t0)));

  phase("Finalizing decoded observations…");
  t0 = SteadyClock::now();
  if (auto st = hooks.finalize_capture(raw, req.out, enrolled_uid, req.alliance, req.expected_server,
                                      req.expected_alliance_tag);
      !st) {
    if (req.keep_raw) {
      logf("WARNING: decode failed; sensitive raw capture retained by explicit -keep-raw option: " + raw);
    } else if (auto rm = remove_raw(); !rm) {
      return base::Failf("{}; also could not delete sensitive raw capture {}: {}", st.error().text(), raw,
                         rm.error().text());
    } else {
      logf("Decode failed; sensitive raw capture was deleted");
    }
    return st;
  }
  logf(fmt::format("Finalize finished ({:.1f}s)", SecondsSince(t0)));
  if (req.keep_raw) {
    logf("WARNING: sensitive raw capture retained locally: " + raw);
  } else if (auto rm = remove_raw(); !rm) {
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

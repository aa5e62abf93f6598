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

namespace {

// One capture session, step by step: the capture task starting until it is ready, the wait
// for the game, the run while the game plays, and the finish that decodes the raw capture
// into the store. Each step before the finish answers nothing to go on, or the session's
// result. Every way out cancels the capture: one that stopped is joined, one that did not
// stop in time is left to finish on its own (it holds only the shared task).
class SessionRun {
 public:
  SessionRun(const base::Context& ctx, const CaptureRequest& req, const CaptureHooks& hooks, std::string device,
             std::string raw)
      : ctx_(ctx), req_(req), hooks_(hooks), t_(hooks.timings), device_(std::move(device)), raw_(std::move(raw)),
        filter_(hooks.capture_filter_for({})), enrolled_uid_(req.uid) {}

  ~SessionRun() {
    cap_ctx_.Cancel();
    if (!worker_.joinable()) return;
    if (task_->WaitResult(t_.exit_timeout)) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }

  std::optional<base::Status> StartUntilReady();
  std::optional<base::Status> WaitForGame();
  std::optional<base::Status> FollowGame();
  base::Status Finish();

 private:
  void Log(const std::string& line) const {
    if (req_.logf) req_.logf(line);
  }
  // A stage after the game: logged, and shown by the companion, which stops its live decoder
  // when it sees the first of them.
  void Phase(const std::string& line) const {
    Log(line);
    if (req_.before_finalize) req_.before_finalize(line);
  }
  base::Status RemoveRaw() const { return RemoveSensitiveRaw(raw_, t_.remove_attempts, t_.remove_retry); }
  void RemoveRawUnlessKept() const {
    if (!req_.keep_raw) (void)RemoveRaw();
  }
  std::optional<base::Status> StopCapture() {
    cap_ctx_.Cancel();
    return task_->WaitResult(t_.exit_timeout);
  }
  // Once the game runs: the filter follows its connections, and an unenrolled session
  // probes the raw capture for the login identity. An error ends the session.
  std::optional<base::Status> FollowConnections();
  std::optional<base::Status> ProbeIdentity();
  base::Status Enrol(const observe::Identity& id);

  const base::Context& ctx_;
  const CaptureRequest& req_;
  const CaptureHooks& hooks_;
  const CaptureTimings& t_;
  const std::string device_;
  const std::string raw_;
  const base::Context cap_ctx_ = base::Context::WithCancel(base::Context::Background());
  const std::shared_ptr<CaptureTask> task_ = std::make_shared<CaptureTask>();
  std::thread worker_;
  std::string filter_;
  std::string enrolled_uid_;
  bool stopped_ = false;  // the user stopped the session while the game ran
  std::optional<SteadyClock::time_point> last_probe_;
};

std::optional<base::Status> SessionRun::StartUntilReady() {
  Log("Initializing capture — checking network interface, opening Npcap, installing filter…");
  Log("Adapter: " + device_);
  Log("Filter: " + filter_);
  worker_ = std::thread([task = task_, cap_ctx = cap_ctx_, device = device_, filter = filter_, raw = raw_,
                         run = hooks_.capture_with_ready] {
    task->SetResult(run(cap_ctx, device, filter, raw, &task->updates, [task] { task->SetReady(); }));
  });

  switch (WaitFirst(ctx_, *task_, t_.ready_timeout, true)) {
    case Wake::kResult:
      RemoveRawUnlessKept();
      return base::WrapFail("Npcap initialization failed", ResultError(*task_->result));
    case Wake::kCancelled:
      StopCapture();
      if (auto st = RemoveRaw(); !st)
        return base::WrapFail("capture cancelled, but temporary raw capture could not be deleted", st.error());
      return base::Ok();
    case Wake::kTime:
      StopCapture();
      RemoveRawUnlessKept();
      return base::Fail("Npcap did not become ready in time (adapter open / filter install)");
    case Wake::kReady:
      break;
  }
  Log("Ready — Open Ostvald now. Passive capture is listening for the login packet.");
  if (req_.raw_ready) req_.raw_ready(raw_);
  return std::nullopt;
}

std::optional<base::Status> SessionRun::WaitForGame() {
  bool last_check_failed = false;
  for (;;) {
    auto running = hooks_.game_running_cached();
    if (running && *running) break;
    if (!running && !last_check_failed) {
      Log("Ostvald process check temporarily unavailable — keeping Ready and waiting (" +
          hooks_.sanitize_proc_err(running.error()) + ")");
    }
    last_check_failed = !running;
    switch (WaitFirst(ctx_, *task_, t_.poll, false)) {
      case Wake::kCancelled:
        StopCapture();
        if (auto st = RemoveRaw(); !st)
          return base::WrapFail("capture stopped, but temporary raw capture could not be deleted", st.error());
        Log("Capture stopped before Ostvald opened; no game data was stored");
        return base::Ok();
      case Wake::kResult:
        RemoveRawUnlessKept();
        return base::WrapFail("capture stopped while waiting for Ostvald", ResultError(*task_->result));
      default:
        break;
    }
  }
  Log("Ostvald detected — listening for its login identity");
  return std::nullopt;
}

std::optional<base::Status> SessionRun::FollowGame() {
  int failures = 0;
  for (;;) {
    auto running = hooks_.game_running_cached();
    if (running && !*running) break;
    if (!running) {
      ++failures;
      if (failures == 1 || failures % t_.warn_every == 0) {
        Log("Ostvald process check temporarily unavailable — keeping capture active (" +
            hooks_.sanitize_proc_err(running.error()) + ")");
      }
    } else {
      if (auto ended = FollowConnections()) return ended;
      failures = 0;
    }
    const Wake w = WaitFirst(ctx_, *task_, t_.poll, false);
    if (w == Wake::kCancelled) {
      stopped_ = true;
      break;
    }
    if (w == Wake::kResult) {
      RemoveRawUnlessKept();
      return base::WrapFail("capture stopped while Ostvald was running", ResultError(*task_->result));
    }
  }
  return std::nullopt;
}

std::optional<base::Status> SessionRun::FollowConnections() {
  if (auto ports = hooks_.ostvald_remote_ports()) {
    std::string wanted = hooks_.capture_filter_for(*ports);
    if (wanted != filter_) {
      filter_ = wanted;
      task_->updates.Put(filter_);
      Log("Game connection changed — now listening for " + filter_);
    }
  }
  if (enrolled_uid_.empty() && req_.identity_ready && (!last_probe_ || SteadyClock::now() - *last_probe_ > t_.identity_probe)) {
    last_probe_ = SteadyClock::now();
    return ProbeIdentity();
  }
  return std::nullopt;
}

// Other probe failures wait for the next probe: the login may not have been captured yet.
std::optional<base::Status> SessionRun::ProbeIdentity() {
  auto id = hooks_.probe_observer_identity(raw_, req_.expected_server, req_.expected_alliance_tag);
  if (!id && id.error().Is(kEnrollmentRefused)) {
    StopCapture();
    RemoveRawUnlessKept();
    return std::unexpected(id.error());
  }
  if (!id) return std::nullopt;
  if (auto st = Enrol(*id); !st) {
    StopCapture();
    RemoveRawUnlessKept();
    return st;
  }
  return std::nullopt;
}

base::Status SessionRun::Enrol(const observe::Identity& id) {
  if (!req_.identity_ready) return base::Fail("game UID enrollment callback is unavailable");
  if (auto st = req_.identity_ready(id); !st) return base::WrapFail("enroll observed game UID", st.error());
  enrolled_uid_ = id.uid;
  Log("Verified game UID enrolled with QUORVAN");
  return base::Ok();
}

base::Status SessionRun::Finish() {
  Log(stopped_ ? "STOP requested — finalizing packets captured so far" : "Ostvald exited — finalizing local capture");

  Phase("Stopping Npcap capture…");
  auto t0 = SteadyClock::now();
  auto result = StopCapture();
  if (!result) {
    RemoveRawUnlessKept();
    return base::Fail("Npcap did not exit within 8s after STOP — capture handle may be stuck");
  }
  if (!*result) {
    RemoveRawUnlessKept();
    return base::WrapFail("npcap shutdown", result->error());
  }
  Log(fmt::format("Npcap closed ({:.1f}s)", SecondsSince(t0)));

  // The companion stops its live decoder inside the phase callback; a console capture runs
  // none, so it has no such phase to report.
  if (req_.before_finalize) {
    t0 = SteadyClock::now();
    Phase("Stopping live decoder…");
    Log(fmt::format("Live decoder stopped ({:.1f}s)", SecondsSince(t0)));
  }

  Phase("Checking observed login identity…");
  t0 = SteadyClock::now();
  auto id = hooks_.probe_observer_identity(raw_, req_.expected_server, req_.expected_alliance_tag);
  if (!enrolled_uid_.empty()) {
    Log(id ? "Login identity observed in capture file" : "Login check: " + id.error().text());
  } else {
    if (!id) {
      RemoveRawUnlessKept();
      return std::unexpected(id.error());
    }
    if (auto st = Enrol(*id); !st) {
      RemoveRawUnlessKept();
      return st;
    }
  }
  Log(fmt::format("Login check done ({:.1f}s)", SecondsSince(t0)));

  Phase("Finalizing decoded observations…");
  t0 = SteadyClock::now();
  if (auto st = hooks_.finalize_capture(raw_, req_.out, enrolled_uid_, req_.alliance, req_.expected_server,
                                        req_.expected_alliance_tag);
      !st) {
    if (req_.keep_raw) {
      Log("WARNING: decode failed; sensitive raw capture retained by explicit -keep-raw option: " + raw_);
    } else if (auto rm = RemoveRaw(); !rm) {
      return base::Failf("{}; also could not delete sensitive raw capture {}: {}", st.error().text(), raw_,
                         rm.error().text());
    } else {
      Log("Decode failed; sensitive raw capture was deleted");
    }
    return st;
  }
  Log(fmt::format("Finalize finished ({:.1f}s)", SecondsSince(t0)));
  if (req_.keep_raw) {
    Log("WARNING: sensitive raw capture retained locally: " + raw_);
  } else if (auto rm = RemoveRaw(); !rm) {
    return base::WrapFail(fmt::format("decoded successfully but could not delete sensitive raw capture {}", raw_),
                          rm.error());
  } else {
    Log("Sensitive raw capture deleted after local decoding");
  }
  Phase("Capture complete");
  Log("Local own-alliance observations: " + req_.out);
  return base::Ok();
}

}  // namespace

base::Status CaptureWithContext(const base::Context& ctx, const CaptureRequest& req, const CaptureHooks& hooks) {
  if (auto st = hooks.require_ostvald_closed(); !st) return st;
  auto device = hooks.default_npcap_device();
  if (!device) return std::unexpected(device.error());
  if (auto st = base::MakeDirs(req.raw_dir, 0700); !st) return st;
  SessionRun run(ctx, req, hooks, *device, (std::filesystem::path(req.raw_dir) / RawCaptureName(base::Now())).string());
  if (auto ended = run.StartUntilReady()) return *ended;
  if (auto ended = run.WaitForGame()) return *ended;
  if (auto ended = run.FollowGame()) return *ended;
  return run.Finish();
}

}  // namespace ostvald::capture

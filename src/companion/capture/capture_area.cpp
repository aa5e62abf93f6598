// START, STOP and the capture task: one capture session per START, run in the background,
// with the live decoder beside it and the state the page shows updated at every step.
#include <condition_variable>

#include "base/cancel_at_exit.h"
#include "base/json_writer.h"
#include "companion/capture/capture_device_choice.h"
#include "companion/capture/capture_area.h"
#include "companion/instance/data_root.h"
#include "companion/capture/system_capture_hooks.h"
#include "capture/leftover_raw.h"
#include "platform/npcap.h"
#include "platform/process.h"

namespace ostvald::companion {

using std::chrono::seconds;

namespace {

constexpr std::string_view kAlreadyActive = "capture is already active";
constexpr std::string_view kReadyPhase = "Ready — Open Ostvald now";

}  // namespace

// One-slot readiness (outside the unnamed namespace: it is a field of CaptureRun, which the
// header declares): the first offer wins; nothing means ready, an error means failed.
class ReadySignal {
 public:
  void Offer(std::optional<base::Error> outcome) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(outcome);
    cv_.notify_all();
  }
  // The outcome once offered within `limit`, checking `give_up` every 100 ms.
  std::optional<std::optional<base::Error>> Wait(std::chrono::steady_clock::duration limit,
                                                 const std::function<bool()>& give_up) {
    std::unique_lock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!value_) {
      if (give_up() || std::chrono::steady_clock::now() >= end) return std::nullopt;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<base::Error>> value_;
};

struct CaptureRun {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Context done = base::Context::WithCancel(base::Context::Background());
  ReadySignal ready;
  std::filesystem::path account_dir;
  syncclient::Observer observer;
  std::string device;
  // The live decoder is stopped once: before the capture file is finalised, or at the end.
  std::once_flag live_stopped;
};

namespace {

// How long the status polls share one listing of the capture devices: a plugged-in adapter
// shows within a couple of polls.
constexpr auto kListingLifetime = seconds(2);

}  // namespace

CaptureArea::CaptureArea(Hooks hooks, PageNotices& notices, StatusArea& status)
    : hooks_(std::move(hooks)),
      notices_(notices),
      status_(status),
      capture_devices_([dir = hooks_.data_dir] { return ListCaptureDevices(dir); }, kListingLifetime) {}

capture::CaptureHooks CaptureArea::HostHooks() const {
  return hooks_.capture_hooks ? *hooks_.capture_hooks : SystemCaptureHooks();
}

void CaptureArea::SetPhase(std::string text) {
  {
    std::lock_guard lock(mu_);
    state_.phase = text;
  }
  notices_.SetMessage(std::move(text));
}

void CaptureArea::ApiStart(const HttpRequest& req, HttpResponse& res) {
  auto user = hooks_.account.officer(base::Context::Background());
  if (!user) {
    PlainText(res, 401, user.error().text());
    return;
  }
  std::filesystem::path account_dir;
  base::Result<std::filesystem::path> dir = base::Fail("no account directory");
  {
    std::lock_guard lock(mu_);
    if (state_.active) {
      PlainText(res, 409, kAlreadyActive);
      return;
    }
    dir = AccountDataDirectory(hooks_.data_dir, *user);
  }
  notices_.SetMessage("Initializing capture — checking Ostvald is closed, " + std::string(platform::npcap::kLibraryTitle) + ", and network adapter…");
  if (!dir) {
    PlainText(res, 403, dir.error().text());
    return;
  }
  const capture::CaptureHooks hooks = HostHooks();
  if (auto closed = hooks.require_ostvald_closed(); !closed) {
    const std::string text = closed.error().text();
    PlainText(res, text.find("Close Ostvald") != std::string::npos ? 409 : 500, text);
    return;
  }
  if (!hooks_.npcap_available()) {
    auto why = platform::npcap::Available();
    PlainText(res, 409, std::string(platform::npcap::kLibraryTitle) + " is missing or unavailable: " + (why ? std::string("unknown") : why.error().text()));
    return;
  }
  std::string device;
  if (hooks_.capture_hooks) {
    auto d = hooks.default_npcap_device();
    if (!d) {
      PlainText(res, 409, d.error().text());
      return;
    }
    device = *d;
  } else {
    auto chosen = ChooseCaptureDevice(hooks_.data_dir);
    if (!chosen) {
      PlainText(res, 409, chosen.error().text());
      return;
    }
    device = chosen->name;
  }

  auto run = std::make_shared<CaptureRun>();
  run->account_dir = *dir;
  run->observer = user->observer;
  run->device = device;
  {
    std::lock_guard lock(mu_);
    if (state_.active) {
      PlainText(res, 409, kAlreadyActive);
      return;
    }
    State& s = state_;
    s.active = true;
    s.stopping = false;
    s.capture_ready = false;
    s.phase = "Initializing capture";
    s.cancel = [ctx = run->ctx] { ctx.Cancel(); };
    s.session_done = run->done;
    s.raw_path.clear();
    s.decode_started = false;
    s.live_cancel = nullptr;
    s.live_done.reset();
    s.live_diag = capture::TickDiag{};
    s.started_at = base::Now();
  }
  notices_.Edit([](Notices& n) {
    n.last_error.clear();
    n.message = "Initializing capture — opening " + std::string(platform::npcap::kLibraryTitle) + " and installing the capture filter…";
  });
  hooks_.run_in_background([this, run](std::stop_token stop) {
    std::stop_callback cancel_on_stop(stop, [run] { run->ctx.Cancel(); });
    RunCaptureTask(run);
  });

  auto outcome = run->ready.Wait(seconds(60), [&] { return req.client_gone(); });
  if (!outcome) {
    run->ctx.Cancel();
    if (req.client_gone()) {
      PlainText(res, 408, "start cancelled");
    } else {
      PlainText(res, 504, "Capture initialization timed out before " + std::string(platform::npcap::kLibraryTitle) + " was ready. Do not open Ostvald yet.");
    }
    return;
  }
  if (*outcome) {
    PlainText(res, 409, (*outcome)->text());
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Field("started", true).Field("ready", true).EndObject();
  WriteJson(res, w.Take());
}

void CaptureArea::RunCaptureTask(std::shared_ptr<CaptureRun> run) {
  const base::CancelAtExit close_done(run->done);

  const std::string out = (run->account_dir / "sessions" / "latest.jsonl").string();
  capture::CaptureHooks hooks = HostHooks();
  hooks.default_npcap_device = [device = run->device]() -> base::Result<std::string> { return device; };

  base::Status result = capture::CaptureWithContext(run->ctx, CaptureRequestFor(run, out), hooks);
  StopLiveDecodeOnce(*run);
  run->ctx.Cancel();
  FinishCaptureRun(*run, result);
}

void CaptureArea::StopLiveDecodeOnce(CaptureRun& run) {
  std::call_once(run.live_stopped, [&] {
    std::function<void()> cancel;
    std::optional<base::Context> done;
    {
      std::lock_guard lock(mu_);
      cancel = state_.live_cancel;
      done = state_.live_done;
    }
    if (cancel) cancel();
    if (done && !done->WaitFor(seconds(6))) notices_.SetMessage("Live decoder did not exit within 6s — continuing shutdown");
  });
}

capture::CaptureRequest CaptureArea::CaptureRequestFor(std::shared_ptr<CaptureRun> run, const std::string& out) {
  capture::CaptureRequest req;
  req.out = out;
  req.raw_dir = (run->account_dir / "raw").string();
  req.uid = run->observer.uid;
  if (!req.uid.empty()) {
    req.expected_server = run->observer.server;
    req.expected_alliance_tag = run->observer.alliance_tag;
  }
  req.keep_raw = false;  // the raw capture holds the login traffic; it goes once decoded
  req.logf = [this](const std::string& line) { notices_.SetMessage(line); };
  req.raw_ready = [this, run, out](const std::string& path) {
    const bool enrolled = !run->observer.uid.empty();
    {
      std::lock_guard lock(mu_);
      state_.raw_path = path;
      state_.capture_ready = true;
      state_.phase = std::string(kReadyPhase);
    }
    notices_.SetMessage(enrolled ? "Ready — Open Ostvald now. Passive capture is listening for the login packet."
                                 : "Ready — Open Ostvald now. Companion will enroll the observed login UID.");
    run->ready.Offer(std::nullopt);
    if (enrolled) StartLiveDecode(run->ctx, path, out, run->observer);
  };
  req.identity_ready = [this, run, out](const observe::Identity& identity) -> base::Status {
    if (auto enrolled = hooks_.account.enroll(base::Context::WithTimeout(run->ctx, seconds(20)), identity); !enrolled)
      return enrolled;
    const syncclient::Observer observer = hooks_.account.user().observer;
    std::string raw;
    {
      std::lock_guard lock(mu_);
      raw = state_.raw_path;
    }
    StartLiveDecode(run->ctx, raw, out, observer);
    return base::Ok();
  };
  req.before_finalize = [this, run](const std::string& stage) {
    {
      std::lock_guard lock(mu_);
      state_.phase = stage;
    }
    notices_.SetMessage(stage);
    StopLiveDecodeOnce(*run);
  };
  return req;
}

void CaptureArea::FinishCaptureRun(CaptureRun& run, const base::Status& result) {
  {
    std::lock_guard lock(mu_);
    State& s = state_;
    s.active = s.stopping = s.capture_ready = false;
    s.phase.clear();
    s.raw_path.clear();
    s.cancel = nullptr;
    s.live_cancel = nullptr;
  }
  notices_.Edit([&](Notices& n) {
    if (!result) {
      n.last_error = result.error().text();
      n.message = "Capture failed: " + n.last_error;
    } else {
      n.message = "Capture complete. Decoded records remain stored locally.";
    }
  });
  // The boards were reloaded light while capturing; the next poll reloads them whole.
  status_.Invalidate();
  if (!result) run.ready.Offer(result.error());
  if (result) hooks_.account.captured();
}

GameCheck CaptureArea::CheckGame() const {
  auto game = hooks_.game_running ? hooks_.game_running() : platform::GameRunningCached();
  if (!game) return {.label = "Unknown", .error = game.error().text(), .running = false};
  return {.label = *game ? "Running" : "Not Running", .error = {}, .running = *game};
}

void CaptureArea::ApiStop(const HttpRequest&, HttpResponse& res) {
  bool active = false, already = false;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    active = state_.active;
    already = state_.stopping;
    cancel = state_.cancel;
    if (active) {
      state_.stopping = true;
      state_.phase = "Stopping capture…";
    }
  }
  if (active)
    notices_.SetMessage("Stopping capture — closing " + std::string(platform::npcap::kLibraryTitle) + ", then finalizing local data…");
  if (cancel && !already) cancel();
  base::JsonWriter w;
  w.BeginObject().Field("stopping", active || already).EndObject();
  WriteJson(res, w.Take());
}

std::optional<base::Context> CaptureArea::BeginClose() {
  std::function<void()> cancel;
  std::optional<base::Context> done;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    cancel = state_.cancel;
    done = state_.session_done;
    if (state_.active && !state_.stopping) {
      state_.stopping = true;
      state_.phase = "Stopping capture…";
      closing = true;
    }
  }
  if (closing) notices_.SetMessage("Closing — finalizing the capture before the companion exits…");
  if (cancel) cancel();
  return done;
}

void CaptureArea::CancelCapture() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (state_.active) cancel = state_.cancel;
  }
  if (cancel) cancel();
}

CaptureView CaptureArea::View() const {
  std::lock_guard lock(mu_);
  return static_cast<const CaptureView&>(state_);
}

void CaptureArea::ApiCaptureDevice(const HttpRequest& req, HttpResponse& res) {
  auto json = base::ParseJson(req.body);
  const std::string device = json && json->is_object() ? base::JsonString(*json, "device") : "";
  if (device.empty()) {
    PlainText(res, 400, "capture device required: a device name or \"automatic\"");
    return;
  }
  if (auto saved = SaveCaptureDeviceChoice(hooks_.data_dir, device); !saved) {
    PlainText(res, 400, saved.error().text());
    return;
  }
  capture_devices_.Invalidate();
  base::JsonWriter w;
  w.BeginObject().Key("captureDevices");
  WriteCaptureDevices(w, capture_devices_.Get());
  w.EndObject();
  WriteJson(res, w.Take());
}

void CaptureArea::FinalizeLeftoverCaptures(const std::function<void(const std::string&)>& log) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hooks_.data_dir / "accounts", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory()) continue;
    const std::filesystem::path dir = it->path();
    capture::LeftoverTarget target;
    target.raw_dir = dir / "raw";
    target.out = (dir / "sessions" / "latest.jsonl").string();
    if (!std::filesystem::exists(target.raw_dir)) continue;
    // The store remembers whose capture this alliance keeps; its uid guards the decoding.
    (void)storage::WithStore(dir / "observer.db", [&](storage::Store& store) -> base::Status {
      if (auto id = store.GetIdentity(base::Context::Background())) {
        target.uid = id->uid;
        target.expected_server = id->server;
      }
      return base::Ok();
    });
    capture::FinalizeLeftoverRaw(target, log);
  }
}

}  // namespace ostvald::companion

// The live decoder beside a running capture: one live session ticks on the growing raw file,
// every 800 ms until the login is verified and every 2.5 s after, under the process-wide
// replay lock (only tried, never waited for). The session keeps one store connection and one
// output file across its ticks.
#include <fmt/format.h>

#include "base/cancel_at_exit.h"
#include "capture/replay.h"
#include "companion/capture/capture_area.h"

namespace ostvald::companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kWaitingLogin = "Game traffic detected — waiting for login verification";
constexpr std::string_view kLoginVerified = "Login verified — live observation decoding enabled";
constexpr int64_t kPcapHeaderBytes = 24;
// The live session refused the capture (another account, server or alliance than the one
// enrolled): nothing of it is stored, and the finalisation refuses it the same way.
constexpr std::string_view kRefusedPhase = "Capture refused — nothing is stored";

}  // namespace

void CaptureArea::StartLiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                                   const syncclient::Observer& observer) {
  if (observer.uid.empty() || raw.empty()) return;
  base::Context live = base::Context::WithCancel(ctx);
  base::Context done = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (state_.decode_started) return;
    state_.decode_started = true;
    state_.live_cancel = [live] { live.Cancel(); };
    state_.live_done = done;
  }
  hooks_.run_in_background([this, live, done, raw, out, observer](std::stop_token stop) {
    std::stop_callback cancel_on_stop(stop, [live] { live.Cancel(); });
    const base::CancelAtExit close_done(done);
    LiveDecode(live, raw, out, observer);
  });
}

void CaptureArea::LiveDecode(const base::Context& ctx, const std::string& raw, const std::string& out,
                              const syncclient::Observer& observer) {
  auto session = capture::NewLiveSession(raw, out, observer.uid, observer.server, observer.alliance_tag,
                                         observer.alliance_id);
  struct CloseSession {
    capture::LiveSession& s;
    ~CloseSession() { s.Close(); }
  } close_session{*session};

  milliseconds interval(800);
  bool login_verified = false, traffic_announced = false, refusal_announced = false;
  std::optional<base::Time> login_deadline;
  std::string reported_error;

  while (!ctx.WaitFor(interval)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(raw, ec);
    if (ec || int64_t(size) <= kPcapHeaderBytes) {
      std::lock_guard lock(mu_);
      state_.live_diag = session->Diag();
      continue;
    }
    std::unique_lock replay(capture::replay_mu, std::try_to_lock);
    if (!replay.owns_lock()) continue;
    const capture::TickResult tick = session->Tick();
    const capture::TickDiag diag = session->Diag();
    replay.unlock();

    if (!traffic_announced && diag.packets_seen > 0) {
      traffic_announced = true;
      SetPhase(std::string(kWaitingLogin));
      login_deadline = base::Now().Add(seconds(45));
    }
    if (tick.refused && !refusal_announced) {
      // Said once and kept in `error`, which the capture's progress lines do not replace,
      // so the page says why nothing is stored for as long as the capture runs.
      refusal_announced = true;
      login_deadline.reset();
      reported_error = diag.last_error;
      {
        std::lock_guard lock(mu_);
        state_.phase = std::string(kRefusedPhase);
      }
      notices_.Edit([&](Notices& n) {
        n.last_error = diag.last_error;
        n.message = fmt::format(
            "Nothing from this capture is stored: {}. Press STOP; the raw capture is then deleted. Before the next "
            "START, sign in with the QUORVAN account enrolled for this game account, or enrol it again.",
            diag.last_error);
      });
    }
    if (!refusal_announced && !diag.waiting_identity && diag.decoded_frames >= 0 && traffic_announced) {
      if (!login_verified) {
        login_verified = true;
        interval = milliseconds(2500);
        SetPhase(std::string(kLoginVerified));
        notices_.Edit([](Notices& n) { n.last_error.clear(); });
      } else if (tick.imported > 0) {
        const std::string text = fmt::format("Live decoding — {} observations saved", diag.imported_total);
        bool changed = false;
        {
          std::lock_guard lock(mu_);
          changed = state_.phase != text;
          if (changed) state_.phase = text;
        }
        if (changed) notices_.SetMessage(text);
      }
    }
    if (diag.waiting_identity && login_deadline && base::Now() >= *login_deadline) {
      login_deadline.reset();
      {
        std::lock_guard lock(mu_);
        state_.phase = "Login not detected yet";
      }
      notices_.SetMessage(fmt::format(
          "Login not detected after game traffic ({} packets). Packets may be on another adapter/port, or the login "
          "envelope was missed. Prefer STOP, confirm Wi-Fi/VPN route, then START again before opening Ostvald.",
          diag.packets_seen));
    }
    {
      std::lock_guard lock(mu_);
      state_.live_diag = diag;
    }
    if (refusal_announced) {
      // The refusal stands for the rest of the capture; nothing replaces it.
    } else if (!tick.status && !diag.last_error.empty() && diag.last_error != reported_error) {
      reported_error = diag.last_error;
      if (diag.pending_persist) {
        notices_.Edit([](Notices& n) {
          n.message = "Live import delayed — retrying SQLite write. Decoded marches are held until stored.";
          n.live_issue_message = n.message;
        });
      } else if (diag.waiting_identity) {
        SetPhase(std::string(kWaitingLogin));
      } else {
        notices_.Edit([&](Notices& n) {
          n.last_error = diag.last_error;
          n.message = "Live decode issue: " + diag.last_error;
          n.live_issue_message = n.message;
        });
      }
    } else if (tick.status && !reported_error.empty() && !diag.pending_persist) {
      // Cleared only while the issue is still what the page shows.
      notices_.Edit([&](Notices& n) {
        if (!n.live_issue_message.empty() && n.message == n.live_issue_message) {
          n.last_error.clear();
          if (login_verified) n.message = std::string(kLoginVerified);
        }
        n.live_issue_message.clear();
      });
      reported_error.clear();
    }
    if (tick.imported >= 1) {
      bool active = false;
      {
        std::lock_guard lock(mu_);
        active = state_.active;
      }
      status_.Invalidate();
      status_.Kick(hooks_.account.user(), active);
    }
  }
}

}  // namespace ostvald::companion

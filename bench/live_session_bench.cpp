// CPU cost of the live path over a whole simulated session: the capture file grows by a
// few seconds of game traffic between ticks, each tick reads, decodes and imports what is
// new, and the catch-ups of the session run on their own cadence. The argument is the
// session's length in minutes; the time per iteration is the cost of the whole session, so
// the curve over the arguments shows how the cost grows with the length. The second
// argument is 0 for a catch-up every 20 s whatever happens, 1 for a catch-up only after the
// live pass lost something (the session's default).
//
//   live_session_bench --benchmark_filter=LiveSession
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "capture/live_session.h"
#include "support/fake_clock.h"
#include "support/live_test_util.h"
#include "support/pcap_writer.h"

namespace {

using namespace ostvald;
using namespace ostvald::capture::testutil;

constexpr const char* kAlliance = "a1b2c3d4e5f60718";
constexpr int kTickMillis = 2500;        // the companion's cadence once the login is verified
constexpr int kFillerPerSecond = 8;      // frames per second the live pass reads and drops
constexpr int kRallyEverySeconds = 5;    // an own-alliance observation line

base::Bytes FillerFrame(int n) {
  ObjectBuilder params;
  params.PutLong("seq", n).Put("blob", std::string(240, char('a' + n % 26)));
  return CommandFrame("push.world.map.refresh", params);
}

void BM_LiveSession(benchmark::State& state) {
  const int minutes = int(state.range(0));
  const bool only_after_loss = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("ostvald-live-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testsupport::FakeClock clock(base::Time::FromUnix(1797400000));
    base::ScopedClock use_clock(&clock);
    GrowingCapture capture(dir / "raw.pcap");
    testsupport::TcpConnection conn(capture.Builder(), "10.0.0.2", 50000, "203.0.113.5", 12051);
    conn.Handshake().ClientSends(LoginFrame("7001", "S1234"));
    capture.Flush();
    auto session = capture::NewLiveSession((dir / "raw.pcap").string(), (dir / "sessions" / "live.jsonl").string(),
                                           "7001", "", "", kAlliance);
    session->SetCatchUpOnlyAfterLoss(only_after_loss);
    int64_t frames = 0;
    state.ResumeTiming();

    const int64_t session_ms = int64_t(minutes) * 60 * 1000;
    for (int64_t at = 0; at < session_ms; at += kTickMillis) {
      state.PauseTiming();
      for (int64_t ms = at; ms < at + kTickMillis; ms += 1000 / kFillerPerSecond) {
        conn.ServerSends(FillerFrame(int(frames++)));
        if (ms % (kRallyEverySeconds * 1000) == 0) conn.ServerSends(RallyFrame("m" + std::to_string(ms), kAlliance, ms));
      }
      capture.Flush();
      clock.Advance(std::chrono::milliseconds(kTickMillis));
      state.ResumeTiming();
      capture::TickResult r = session->Tick();
      if (!r.status) state.SkipWithError(r.status.error().text().c_str());
    }

    state.PauseTiming();
    state.counters["imported"] = double(session->Diag().imported_total);
    state.counters["file_MB"] = double(std::filesystem::file_size(dir / "raw.pcap")) / 1e6;
    session.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
// The fixed cadence re-decodes the whole file every 20 s, so its longer sessions take long
// to measure; the curve shows from the shorter ones already.
BENCHMARK(BM_LiveSession)
    ->ArgsProduct({{5, 10, 20, 40}, {0}})
    ->ArgsProduct({{5, 10, 20, 40, 80, 160}, {1}})
    ->ArgNames({"minutes", "only_after_loss"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

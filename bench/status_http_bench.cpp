// "/api/status" through real HTTP on 127.0.0.1, on a season store: five clients poll with the
// session token at once, as five open pages would, for a while; the latencies' p50, p99 and
// maximum and the document size are printed, for the full and the light document.
//
//   status_http_bench DB [SECONDS] [CLIENTS] [IMPORT_PER_SECOND]
//
// With IMPORT_PER_SECOND above 0 the polls run a second time while new sightings are imported
// into the same store in this process, as a live capture does: a batch every half second, each
// a unit of work of its own; the companion's refresh finds them by their age.
//
// DB is a season store (bench/storage_status_bench.sh builds one). It is linked into the
// account directory of a signed-in officer in a temporary data root; the companion runs in
// this process (season_companion.h). bench/status_http_bench.sh builds the store and runs this.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "season_companion.h"
#include "support/raw_http.h"
#include "support/storage_fixtures.h"

namespace {

using namespace ostvald;
using Clock = std::chrono::steady_clock;
const std::string& kToken = bench::kBenchToken;

struct Figures {
  std::vector<double> ms;
  size_t bytes = 0;
};

Figures Poll(int port, const std::string& path, int clients, std::chrono::seconds span) {
  Figures f;
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto end = Clock::now() + span;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      size_t bytes = 0;
      std::string have;  // the account data version of the last answer, as the page sends it back
      const bool light = path.find("light=1") != std::string::npos;
      while (Clock::now() < end) {
        const std::string target = light && !have.empty() ? path + "&have=" + have : path;
        const auto t0 = Clock::now();
        auto a = testsupport::RoundTrip(port, testsupport::Request("GET", target, port, {"X-QUORVAN-Token: " + kToken}),
                                        std::chrono::seconds(60));
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!a) continue;
        bytes = std::max(bytes, a->body.size());
        const std::string key = "\"accountDataVersion\":";
        if (const size_t at = a->body.find(key); at != std::string::npos)
          have = a->body.substr(at + key.size(), a->body.find_first_not_of("0123456789", at + key.size()) - at - key.size());
      }
      std::lock_guard lock(mu);
      f.ms.insert(f.ms.end(), mine.begin(), mine.end());
      f.bytes = std::max(f.bytes, bytes);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(f.ms.begin(), f.ms.end());
  return f;
}

double Pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: status_http_bench DB [SECONDS] [CLIENTS]\n");
    return 2;
  }
  const std::filesystem::path db = std::filesystem::absolute(argv[1]);
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 5;

  auto companion = bench::StartSeasonCompanion(db);
  if (!companion) return 1;
  companion::CompanionApp& app = *companion->app;
  const std::filesystem::path root = companion->root;
  const std::filesystem::path account = companion->account;
  const int port = companion->port;
  std::jthread serving([&] { (void)app.Serve(); });

  const auto t0 = Clock::now();
  auto first = testsupport::RoundTrip(
      port, testsupport::Request("GET", "/api/status", port, {"X-QUORVAN-Token: " + kToken}), std::chrono::seconds(120));
  // OSTVALD_STATUS_DUMP=FILE keeps the first document, to see what it is made of.
  if (const char* dump = std::getenv("OSTVALD_STATUS_DUMP"); dump != nullptr && first) {
    if (FILE* f = std::fopen(dump, "w")) {
      std::fwrite(first->body.data(), 1, first->body.size(), f);
      std::fclose(f);
    }
  }
  std::printf("first request (fills the empty cache): %.0f ms, %zu bytes\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), first ? first->body.size() : 0);

  auto poll_both = [&](const char* when) {
    for (const char* path : {"/api/status", "/api/status?light=1"}) {
      Figures f = Poll(port, path, clients, std::chrono::seconds(seconds));
      std::printf("%-6s %-22s %d clients %ds: %zu requests  p50 %.1f ms  p99 %.1f ms  max %.1f ms  document %zu bytes\n",
                  when, path, clients, seconds, f.ms.size(), Pct(f.ms, 0.5), Pct(f.ms, 0.99),
                  f.ms.empty() ? 0 : f.ms.back(), f.bytes);
    }
  };
  poll_both("idle");

  const int per_second = argc > 4 ? std::atoi(argv[4]) : 0;
  if (per_second > 0) {
    std::atomic<int64_t> imported{0};
    double import_ms = 0;
    int units = 0;
    const int64_t run = base::Now().UnixSeconds();
    std::jthread importer([&](std::stop_token stop) {
      const auto ctx = base::Context::Background();
      for (int batch = 0; !stop.stop_requested(); ++batch) {
        std::string lines;
        for (int i = 0; i < per_second / 2; ++i) {
          testsupport::Sighting plan;
          const int n = batch * per_second + i;
          plan.owner = std::to_string(100000 + n % 2000);
          plan.slot = 1 + n % 4;
          plan.power = 30000000 + n;  // stronger than the season so far: current and season lists change
          plan.hero_ids = {1001, 1002, 1003, 1004, 1005};
          plan.uuid = "live" + std::to_string(run) + "-" + std::to_string(n);  // new in every run
          plan.timestamp_unix = base::Now().UnixSeconds();
          lines += testsupport::SightingLine(plan);
        }
        const auto unit_start = Clock::now();
        auto st = storage::WithStore(account / "observer.db", [&](storage::Store& s) -> base::Status {
          storage::ImportResult r = s.ImportJsonlBytes(ctx, lines, "live", "", "");
          imported += r.added;
          return r.status;
        });
        if (!st) std::fprintf(stderr, "import: %s\n", st.error().text().c_str());
        import_ms += std::chrono::duration<double, std::milli>(Clock::now() - unit_start).count();
        ++units;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    poll_both("import");
    importer.request_stop();
    importer.join();
    std::printf("imported during the polls: %lld observations in %d units of work, %.0f ms each on average\n",
                (long long)imported.load(), units, units ? import_ms / units : 0.0);
  }
  app.Shutdown();
  serving.join();
  std::filesystem::remove_all(root);
  return 0;
}

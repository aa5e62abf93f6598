// "/api/status" through real HTTP on 127.0.0.1, on a season store: five clients poll with the
// session token at once, as five open pages would, for a while; the latencies' p50, p99 and
// maximum and the document size are printed, for the full and the light document.
//
//   status_http_bench DB [SECONDS] [CLIENTS]
//
// DB is a season store (bench/storage_status_bench.sh builds one). It is linked into the
// account directory of a signed-in officer in a temporary data root; the companion runs in
// this process. bench/status_http_bench.sh builds the store and runs this.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/companion_app.h"
#include "companion/data_root.h"
#include "support/raw_http.h"

namespace {

using namespace ostvald;
using Clock = std::chrono::steady_clock;
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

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

  char tmpl[] = "/tmp/ostvald-status-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = tmpl;
  syncclient::AuthorizedUser officer;
  officer.id = "bench";
  officer.rank = "R5";
  officer.alliance_id = "a1b2c3d4e5f60718";
  officer.observer.uid = "7001";
  const auto account = *companion::AccountDataDirectory(root, officer);
  std::filesystem::create_directories(account);
  std::filesystem::create_symlink(db, account / "observer.db");
  (void)companion::WriteGuide(root, {true, true, true});

  companion::CompanionConfig config;
  config.data_dir = root;
  config.token = kToken;
  config.api_origin = "https://127.0.0.1:9";
  config.open_url = [](const std::string&) { return base::Status(); };
  config.npcap_available = [] { return true; };
  config.game_running = [] { return base::Result<bool>(false); };
  config.companion_instances = [] { return 1; };
  companion::CompanionApp app(std::move(config));
  app.AdoptSession(officer, "access", base::Now().Add(std::chrono::hours(1)), "", base::Time{});
  if (!app.Listen()) return 1;
  const int port = std::stoi(app.url().substr(std::string("http://127.0.0.1:").size()));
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

  for (const char* path : {"/api/status", "/api/status?light=1"}) {
    Figures f = Poll(port, path, clients, std::chrono::seconds(seconds));
    std::printf("%-22s %d clients %ds: %zu requests  p50 %.1f ms  p99 %.1f ms  max %.1f ms  document %zu bytes\n",
                path, clients, seconds, f.ms.size(), Pct(f.ms, 0.5), Pct(f.ms, 0.99),
                f.ms.empty() ? 0 : f.ms.back(), f.bytes);
  }
  app.Shutdown();
  serving.join();
  std::filesystem::remove_all(root);
  return 0;
}

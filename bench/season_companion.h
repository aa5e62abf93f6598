// A companion on a season store for the benchmarks: the store is linked into the account
// folder of a signed-in officer in a temporary data root, and the companion runs in this
// process with a fixed session token. Shared by status_http_bench and serve_season_store.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "companion/companion_app.h"
#include "companion/instance/data_root.h"
#include "storage/store.h"

namespace ostvald::bench {

inline const std::string kBenchToken = "00112233445566778899aabbccddeeff0011223344556677";

struct SeasonCompanion {
  std::filesystem::path root;     // the temporary data root, removed by the owner
  std::filesystem::path account;  // the officer's account folder holding the store link
  std::unique_ptr<companion::CompanionApp> app;
  int port = 0;
};

// Signs the officer in on a companion over `db` and starts listening; nothing when a step fails.
inline std::optional<SeasonCompanion> StartSeasonCompanion(const std::filesystem::path& db) {
  char tmpl[] = "/tmp/ostvald-status-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  SeasonCompanion c;
  c.root = tmpl;
  syncclient::AuthorizedUser officer;
  officer.id = "bench";
  officer.rank = "R5";
  officer.alliance_id = "a1b2c3d4e5f60718";
  officer.observer.uid = "7001";
  c.account = *companion::AccountDataDirectory(c.root, officer);
  std::filesystem::create_directories(c.account);
  std::filesystem::create_symlink(std::filesystem::absolute(db), c.account / "observer.db");
  // The one-time copy a store gets when this version first opens it (a VACUUM of the whole
  // file) is not what is measured: a backup is already there.
  std::filesystem::create_symlink(std::filesystem::absolute(db),
                                  c.account / ("observer.db" + std::string(storage::kBackupSuffix)));
  (void)companion::WriteGuide(c.root, {true, true, true});

  companion::CompanionConfig config;
  config.data_dir = c.root;
  config.token = kBenchToken;
  config.api_origin = "https://127.0.0.1:9";
  config.open_url = [](const std::string&) { return base::Status(); };
  config.npcap_available = [] { return true; };
  config.game_running = [] { return base::Result<bool>(false); };
  config.companion_instances = [] { return 1; };
  c.app = std::make_unique<companion::CompanionApp>(std::move(config));
  c.app->account().AdoptSession(officer, "access", base::Now().Add(std::chrono::hours(1)), "", base::Time{});
  if (!c.app->Listen()) return std::nullopt;
  c.port = std::stoi(c.app->url().substr(std::string("http://127.0.0.1:").size()));
  return c;
}

}  // namespace ostvald::bench

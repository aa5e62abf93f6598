// Fixtures for the store's tests: a temporary directory, formation sightings the way the
// decoder writes them, and a plain SQLite handle to look at a database file from outside.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "observe/observation.h"

namespace ostvald::testsupport {


struct Sighting {
  std::string owner = "1001";
  int64_t slot = 1;
  int64_t target = 1;
  int64_t power = 5000000;
  std::vector<int64_t> hero_ids = {11, 12, 13};
  std::string uuid;  // derived from the other fields when empty
  std::string team_uuid;
  std::string command = "push.world.march.new";
  std::string alliance_id = "al1";
  int64_t timestamp_unix = 1797400000;  // 2026-12-16
};

// One own-alliance march record as the decoder writes it, with a formation.
observe::Observation MakeSighting(const Sighting& plan);
// Its JSON line with the line feed.
std::string SightingLine(const Sighting& plan);

// A read-write handle on a database file, independent of the store's own wrapper.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a script; throws std::runtime_error with SQLite's message on failure.
  void Exec(const std::string& sql);
  // The first column of the first row as text ("" for NULL or no row).
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql);
  // Every row, columns joined with "|".
  std::vector<std::string> Rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ostvald::testsupport

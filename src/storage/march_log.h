// The searchable march log: the newest stored observations of a kind and a date, matched in
// memory against the user's text in one field or in all of them. The text never reaches
// SQL; the date only as a bound value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "observe/observation.h"
#include "storage/sqlite.h"
#include "storage/store.h"

namespace ostvald::storage {

struct MarchLogsFilter {
  std::string event_type;  // "info", "march", anything else: every command
  std::string field;
  std::string query;
  std::string date;  // a date SQLite's date() reads, normally YYYY-MM-DD
  int64_t limit = 0;
};

struct MarchLogRow {
  std::string timestamp;
  std::string name;
  std::string uid;
  int64_t march_target = 0;
  std::string march_target_label;
  int64_t status = 0;
  int64_t power = 0;
  int64_t squad_slot = 0;
  std::string command;
  std::string f9;
  std::string f10;
  std::string formation_source;  // omit
  std::string march_kind;        // omit
  int trust_tier = 0;
  std::string uuid;      // omit
  std::string team_uuid;  // omit
  bool operator==(const MarchLogRow&) const = default;
};

struct MarchLogsResult {
  std::vector<MarchLogRow> rows;
  int64_t total_match = 0;  // matches among the scanned rows, also those beyond the limit
  int64_t scanned = 0;
  int64_t limit = 0;
};

inline constexpr int64_t kMarchLogDefaultLimit = 250;
inline constexpr int64_t kMarchLogMaxLimit = 1000;
inline constexpr int64_t kMarchLogMinScan = 500;
inline constexpr int64_t kMarchLogMaxScan = 4000;

// The index the log reads the newest rows from (schema step of the opening sequence).
base::Status EnsureMarchLogSchema(sqlite::Connection& db);

// The limit actually used and the most rows read for it.
int64_t MarchLogLimit(int64_t requested);
int64_t MarchLogScanCap(int64_t limit);

base::Result<MarchLogsResult> ListMarchLogs(Store& store, const base::Context& ctx, const MarchLogsFilter& filter);
// `field` is lower-cased and trimmed, `needle` trimmed, `needle_lower` its lower-case form.
bool MarchLogMatches(const observe::Observation& o, const std::string& name, const std::string& uid,
                     const std::string& field, const std::string& needle, const std::string& needle_lower);

void WriteJson(base::JsonWriter& w, const MarchLogRow& v);
void WriteJson(base::JsonWriter& w, const MarchLogsResult& v);

}  // namespace ostvald::storage

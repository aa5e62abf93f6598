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
#include "storage/store.h"

namespace ostvald::storage {

struct MarchLogsFilter {
  std::string EventType;  // "info", "march", anything else: every command
  std::string Field;
  std::string Query;
  std::string Date;  // a date SQLite's date() reads, normally YYYY-MM-DD
  int64_t Limit = 0;
};

struct MarchLogRow {
  std::string Timestamp;
  std::string Name;
  std::string UID;
  int64_t MarchTarget = 0;
  std::string MarchTargetLabel;
  int64_t Status = 0;
  int64_t Power = 0;
  int64_t SquadSlot = 0;
  std::string Command;
  std::string F9;
  std::string F10;
  std::string FormationSource;  // omit
  std::string MarchKind;        // omit
  int TrustTier = 0;
  std::string UUID;      // omit
  std::string TeamUUID;  // omit
  bool operator==(const MarchLogRow&) const = default;
};

struct MarchLogsResult {
  std::vector<MarchLogRow> Rows;
  int64_t TotalMatch = 0;  // matches among the scanned rows, also those beyond the limit
  int64_t Scanned = 0;
  int64_t Limit = 0;
};

inline constexpr int64_t kMarchLogDefaultLimit = 250;
inline constexpr int64_t kMarchLogMaxLimit = 1000;
inline constexpr int64_t kMarchLogMinScan = 500;
inline constexpr int64_t kMarchLogMaxScan = 4000;

// The limit actually used and the most rows read for it.
int64_t marchLogLimit(int64_t requested);
int64_t marchLogScanCap(int64_t limit);

base::Result<MarchLogsResult> ListMarchLogs(Store& store, const base::Context& ctx, const MarchLogsFilter& filter);
// `field` is lower-cased and trimmed, `needle` trimmed, `needle_lower` its lower-case form.
bool marchLogMatches(const observe::Observation& o, const std::string& name, const std::string& uid,
                     const std::string& field, const std::string& needle, const std::string& needle_lower);

void WriteJSON(base::JsonWriter& w, const MarchLogRow& v);
void WriteJSON(base::JsonWriter& w, const MarchLogsResult& v);

}  // namespace ostvald::storage

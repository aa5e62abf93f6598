// The store's own steps, shared between its source files: the opening sequence and the
// maintenance statements it runs, the purge of unscoped rows and the power-peak update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "observe/observation.h"
#include "storage/import.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

// The formation source rank of a stored observation `o` (3 march, 2 rally, 1 truck, 0 other)
// computed from its stored JSON; the SQL twin of FormationSourceRank.
#define OSTVALD_SOURCE_RANK_SQL                                                              \
  "CASE"                                                                                      \
  " WHEN lower(COALESCE(json_extract(o.raw_json,'$.formationSource'),''))='march' THEN 3"    \
  " WHEN lower(COALESCE(json_extract(o.raw_json,'$.formationSource'),''))='rally' THEN 2"    \
  " WHEN lower(COALESCE(json_extract(o.raw_json,'$.formationSource'),''))='truck' THEN 1"    \
  " WHEN lower(COALESCE(json_extract(o.raw_json,'$.formationSource'),'')) IN "              \
  "('home','gather','scout') THEN 0"                                                          \
  " WHEN " OSTVALD_TARGET_SQL " IN (6,7) THEN 2"                                             \
  " WHEN " OSTVALD_TARGET_SQL " IN (3,17,19,22) THEN 0"                                      \
  " WHEN " OSTVALD_TARGET_SQL " IN (1,2,10,11,14,33,37,50,109,194) THEN 3"                   \
  " WHEN o.command LIKE 'push.alliance.march%' THEN 2"                                       \
  " WHEN o.command LIKE 'push.world.march%' AND COALESCE(o.power,0) < 100000 THEN 1"         \
  " WHEN o.command LIKE 'push.world.march%' THEN 3"                                          \
  " ELSE 0 END"

// The march target of a stored observation `o`.
#define OSTVALD_TARGET_SQL "CAST(COALESCE(json_extract(o.raw_json,'$.marchTarget'),0) AS INTEGER)"

// The opening sequence, run on every open; the first failing step ends it.
base::Status InitStore(sqlite::Connection& db);
// The maintenance of the opening sequence alone, over the slots marked since it last ran.
base::Status MaintainStore(sqlite::Connection& db);
// The maintenance at the end of a unit of work, until it finds nothing left to do.
base::Status MaintainAfterWork(sqlite::Connection& db);

// Core schema and column migrations.
base::Status EnsureCoreSchema(sqlite::Connection& db);
base::Status EnsureColumn(sqlite::Connection& db, const char* table, const char* column, const char* definition);
base::Status RunColumnMigrations(sqlite::Connection& db);
// Alliance ids as the store's rows keep them (lower case), and the one-time repair of rows
// written before.
std::string FoldAllianceId(std::string_view id);
base::Status FoldStoredAllianceIds(sqlite::Connection& db);
base::Status SeedCurrentFormations(sqlite::Connection& db);

// Steps of the opening sequence that belong with the board persistence, the status snapshot
// and the activity tables (snapshot.cpp, bookkeeping.cpp, activities_store.cpp).
base::Status BackfillFormationSourceRanks(sqlite::Connection& db);
// The single number a "SELECT COUNT(*) …" yields; 0 when the query fails, as the status
// counts are informative and a damaged table must not hide the rest of the snapshot.
int64_t CountRows(sqlite::Connection& db, const char* sql);
base::Status InitDesert(sqlite::Connection& db);
base::Status InitCanyon(sqlite::Connection& db);
base::Status InitVirus(sqlite::Connection& db);
base::Status InitBookkeeping(sqlite::Connection& db);
base::Status ReconcileNearPeakCurrentFormations(sqlite::Connection& db);

// World marches stored without an alliance: their rows, their raw files and their lines in
// the two JSONL files beside the database.
base::Status PurgeUnscopedWorldRows(sqlite::Connection& db);
base::Status RewriteScopedJsonl(const std::filesystem::path& path);
std::string DatabaseFile(sqlite::Connection& db);

// The change-log marks of an import's batch that the import writes itself, once per batch,
// in place of the triggers that would write them row by row (an import writes thousands of
// rows a second; every other writer leaves the marks to the triggers). Each list names
// observations by id.
struct ChangeMarks {
  std::vector<std::string> formations;  // whose formation was written new, or got its first hero
  std::vector<std::string> ownerless;   // of the new formations, those of records without an owner
  std::vector<std::string> current;     // that a current formation was set to (inserted or changed)
  void Append(ChangeMarks&& other);
};
// Whether the triggers an import stands in for are there as this version made them.
base::Result<bool> ChangeMarkTriggersAsMade(sqlite::Connection& db);
// Inside the open transaction of an import's batch: drops the triggers the import stands in
// for and returns true; or returns false, dropping nothing, when any of them is not as this
// version made it (their marks are then left to them).
base::Result<bool> TakeOverChangeMarks(sqlite::Connection& db);
// Writes the batch's marks, exactly as the triggers would have, and puts the triggers back,
// inside the same transaction: no other connection ever sees them gone.
base::Status WriteChangeMarks(sqlite::Connection& db, const ChangeMarks& marks);

// Power peaks.
base::Status EnsureHwmSchema(sqlite::Connection& db);
base::Status MigrateConfirmedHwmFromLegacy(sqlite::Connection& db);
// Runs inside Save's transaction for every stored observation with an owner or heroes.
// The hero ids of the trusted peaks an import wrote itself, by slot: exactly what reading back
// and decoding the peak observation's stored JSON gives (a tier-2 sighting compares its heroes
// with them), without the read and the decode. Valid for one import on one connection: an
// entry is noted when the import makes an observation its slot's peak, refreshed or dropped
// whenever the import writes that observation again (the same id always has the same owner,
// slot and heroes), and everything is forgotten once another connection has committed. An
// import that fails ends with it.
class PeakHeroIds {
 public:
  // The ids for the peak `observation_id` of the slot, when known.
  base::Result<const std::vector<int64_t>*> Find(sqlite::Connection& db, const std::string& owner, int64_t slot,
                                                 const std::string& observation_id);
  // `row`, with id `observation_id` and stored JSON ObservationJson(row), was just written.
  void Written(const observe::Observation& row, const std::string& observation_id);
  // ... and is now its slot's trusted peak.
  base::Status Peak(sqlite::Connection& db, const observe::Observation& row, const std::string& observation_id);

 private:
  struct Entry {
    std::string observation_id;
    std::vector<int64_t> hero_ids;
  };
  // Whether no other connection committed since the entries were noted; forgets them if one did.
  base::Result<bool> Current(sqlite::Connection& db);

  struct SlotHash {
    size_t operator()(const std::pair<std::string, int64_t>& k) const {
      return std::hash<std::string>()(k.first) * 31 + std::hash<int64_t>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, int64_t>, Entry, SlotHash> by_slot_;
  int64_t data_version_ = -1;
};

// `observed_at` is the record's timestamp in RFC 3339; `peaks` may be null. Sets
// `current_written`, when given, if the slot's current formation was inserted or changed.
base::Status ApplyHwmUpdate(sqlite::Connection& tx, const observe::Observation& row,
                            const std::string& observation_id, int source_rank, const std::string& observed_at,
                            PeakHeroIds* peaks, bool* current_written = nullptr);

}  // namespace ostvald::storage

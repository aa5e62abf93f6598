// The local store: one SQLite file per alliance. A Store is opened for one unit of work and
// closed again (WithStore / TryWithStore); every open brings the schema and the derived
// tables up to date. Inside the process one mutex per database file serialises the units of
// work; between processes the WAL journal and the busy timeout do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "observe/observation.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

struct SaveInputs;
struct ChangeMarks;
class PeakHeroIds;

// One trusted power peak of an (owner, squad slot).
struct ConfirmedHwm {
  std::string owner_uid;
  int64_t squad_slot = 0;
  std::string observation_id;
  int64_t power = 0;
  int trust_tier = 0;
  bool verified = false;
  int64_t march_target = 0;
  std::string updated_at;
};

// What an import achieved: the observations it added, and the error that stopped it.
struct ImportResult {
  int64_t added = 0;
  base::Status status;
};

// Told, after each committed batch of an import, the observations saved and added so far.
using ImportProgress = std::function<void(int64_t saved, int64_t added)>;

// The season marker written, also when writing it failed.
struct SeasonStart {
  std::string started_at;
  base::Status status;
};

class Store {
 public:
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;

  // Creates the parent directory, takes the one-time backup of an existing file, opens the
  // database and runs the opening sequence. The path is used as given.
  static base::Result<Store> Open(const std::filesystem::path& path);
  base::Status Close();

  // The file of the main database as SQLite reports it; "" when it cannot be read.
  std::string DbPath();

  base::Status SetIdentity(const base::Context& ctx, const observe::Identity& identity);
  base::Result<observe::Identity> GetIdentity(const base::Context& ctx);
  base::Result<std::string> SeasonStartedAt(const base::Context& ctx);
  SeasonStart StartCaptureSeason(const base::Context& ctx);

  // Stores one observation in one transaction. True when its id was new; an observation
  // that is not stored (alliance not confirmed, no alliance id) gives false and no error.
  // `encoded` is only the fallback for the stored JSON; `raw_dir` may be empty.
  base::Result<bool> Save(const base::Context& ctx, observe::Observation row, std::string_view encoded,
                          const std::filesystem::path& raw_dir);

  // Imports observation lines; `progress`, when set, hears after every committed batch.
  ImportResult ImportJsonlReader(const base::Context& ctx, std::istream& reader,
                                 const std::filesystem::path& source_path,
                                 const std::filesystem::path& raw_dir,
                                 const std::filesystem::path& export_path, const ImportProgress& progress = {});
  ImportResult ImportJsonl(const base::Context& ctx, const std::filesystem::path& path,
                           const std::filesystem::path& raw_dir, const std::filesystem::path& export_path,
                           const ImportProgress& progress = {});
  ImportResult ImportJsonlBytes(const base::Context& ctx, std::string_view data,
                                const std::filesystem::path& source_path,
                                const std::filesystem::path& raw_dir,
                                const std::filesystem::path& export_path, const ImportProgress& progress = {});
  // The trusted peaks as observations, strongest first; limit <= 0 means all.
  base::Result<std::vector<observe::Observation>> ConfirmedObservations(const base::Context& ctx, int64_t limit);
  // Sets ConfirmedPower, ConfirmedVerified and PeakObservationId from each record's slot peak.
  base::Status AttachConfirmedPeaks(const base::Context& ctx, std::vector<observe::Observation>& observations);

  // The connection, for the other parts of the store.
  sqlite::Connection& db() { return db_; }

 private:
  friend class Import;
  explicit Store(sqlite::Connection db) : db_(std::move(db)) {}
  // Save for a record that is already classified, with its JSON line at hand (the import has
  // both, and encoding the line is a good part of the work per line).
  // `in` is DeriveSaveInputs(row), which an import's producer works out on its own thread; `peaks`,
  // when not null, is the import's memory of the peaks it wrote. `marks`, when not null, is
  // given the change-log marks of the triggers the import stands in for (TakeOverChangeMarks);
  // with it null those triggers are in place and write them.
  base::Result<bool> SaveClassified(const observe::Observation& row, const std::string& raw_json,
                                    const std::filesystem::path& raw_dir, const SaveInputs& in,
                                    PeakHeroIds* peaks = nullptr, ChangeMarks* marks = nullptr);
  base::Result<bool> HasHeroes(const std::string& observation_id);
  base::Status UpsertHeroes(const observe::Observation& row, const SaveInputs& in);

  sqlite::Connection db_;
};

// The id of an observation: the first 16 bytes of the SHA-256 of a fixed compact JSON text of
// its identifying fields, as 32 lower-case hex digits.
std::string ObservationId(const observe::Observation& row);
// The exact text that ObservationId hashes.
std::string ObservationIdText(const observe::Observation& row);

// The mutex of one database file, shared by every spelling of its path.
std::mutex& PathMutex(const std::filesystem::path& path);
std::string NormalizeDbPath(const std::filesystem::path& path);

using StoreFn = std::function<base::Status(Store&)>;
// Waits for the file's mutex, opens, runs fn, closes, unlocks; returns fn's result (or the
// open error).
base::Status WithStore(const std::filesystem::path& path, const StoreFn& fn);
// Like WithStore when the mutex is free, for the companion's short units (fn runs with
// SQLite's default page cache, not the batches' larger one); when it is held returns false at
// once, without opening anything or calling fn. An error always comes with acquired = true.
base::Result<bool> TryWithStore(const std::filesystem::path& path, const StoreFn& fn);
// Like TryWithStore, but looks again every few milliseconds for up to `patience`: for a read
// someone waits on, which another short unit of work on the store (a page's own read, a slice
// of a background refresh) should delay, not turn away. A capture that holds the store for
// longer still gets false.
base::Result<bool> TryWithStoreWithin(const std::filesystem::path& path, const StoreFn& fn,
                                      std::chrono::milliseconds patience);
// Whether a TryWithStoreWithin caller is waiting for the file's store: a background unit of
// work done in slices ends its slice early for it.
bool StoreWanted(const std::filesystem::path& path);

// "" for the zero time, otherwise RFC 3339 in UTC with up to nine fractional digits.
std::string Rfc3339OrEmpty(base::Time t);
// The zero time for "" and for any text that is not RFC 3339.
base::Time ParseRfc3339(std::string_view text);

// Copies an existing database once, before it is first opened by this version, to
// path + ".bak-before-hwm-v14", and keeps the copy only when it passes an integrity check.
// Never fails: a failed or damaged copy is removed so the next open tries again.
void MaybeBackupObserverDb(const std::filesystem::path& path);

inline constexpr int kBusyTimeoutMillis = 30000;
inline constexpr std::string_view kBackupSuffix = ".bak-before-hwm-v14";

}  // namespace ostvald::storage

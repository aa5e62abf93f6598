// The import: records saved into the store in batches, each record its own unit, the batches
// committed as they fill, and the new records appended to the export file once their batch
// has committed. Whoever makes the records (a capture's decoder, a JSONL reader) makes them
// ready with PrepareObservation, on a thread of its own if it likes, and hands them over in
// batches with Add on the thread that owns the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observe/observation.h"
#include "storage/store.h"

namespace ostvald::storage {

// What saving an observation works out from the record alone, without the database: its id
// and the texts of its rows. Empty for a record that is not stored (alliance not confirmed,
// no alliance id).
struct SaveInputs {
  std::string id;              // ObservationId
  std::string observed_at;     // the timestamp in RFC 3339
  std::string seen_at;         // the same in whole seconds (now for the zero time), for datetime()
  std::string alliance_id;     // FoldAllianceId
  std::string classification;  // of the formation row
  int source_rank = 0;         // FormationSourceRank of the classified record
  std::vector<std::string> skills_json;  // per hero, in order
};
SaveInputs DeriveSaveInputs(const observe::Observation& row);

// A record made ready for saving: enriched (which ends with the classification a save
// applies), its JSON encoded (what gets stored and exported), and its save inputs derived.
struct PreparedObservation {
  observe::Observation record;
  std::string json;
  SaveInputs inputs;
  int64_t line_number = 0;  // of the input line it was read from; 0 for a record made as a value
};
// Needs no database: any thread may call it.
PreparedObservation PrepareObservation(observe::Observation record, int64_t line_number = 0);

class Import {
 public:
  // An import into `store`, which must outlive it; `raw_dir` may be empty (no raw copies),
  // and so may `export_path` (no export). Nothing is exported when the source is the export
  // file itself.
  Import(Store& store, const base::Context& ctx, const std::filesystem::path& source_path,
         const std::filesystem::path& raw_dir, const std::filesystem::path& export_path,
         ImportProgress progress = {});
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;
  ~Import();

  // Brings the export file back in line with the store (a killed run or a full disk may have
  // left it behind); before the first Add.
  base::Status Begin();
  // Saves the records in order, committing whenever a batch is due. A failure (of a save:
  // "save observation <id>[ (line <n>)]: <cause>", of a commit, or the context's) ends the
  // import: the caller then ends it with Stop.
  base::Status Add(std::span<PreparedObservation> records);
  // Commits what is saved; for a caller about to wait for more records.
  base::Status Commit();
  // Commits the rest and closes the export file.
  ImportResult Finish();
  // Ends the import with `e`, keeping what was saved before it. When even that commit fails
  // (a full disk, say), the count leaves those records out and `e` is still the error.
  ImportResult Stop(base::Error e);

 private:
  class Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace ostvald::storage

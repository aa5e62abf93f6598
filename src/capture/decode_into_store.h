// A capture decoded straight into the store, on two cores: the decoder runs on a thread of
// its own, where each record it makes becomes a line of the session file (when there is one)
// and is made ready for saving; the records go down in batches to the store's import on the
// calling thread. The replay (and so the finalisation) and the catch-up decode this way; the
// live pass saves what it decoded through the same import with ImportRecords.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/handoff.h"
#include "capture/session_file.h"
#include "observe/decoder.h"
#include "storage/import.h"
#include "storage/store.h"

namespace ostvald::capture {

// The sink a decoder writes to while DecodeIntoStore runs. A failure (of the session file, or
// the store having stopped) sticks: the records that come after it are dropped.
class ImportSink final : public observe::ObservationSink {
 public:
  explicit ImportSink(SessionFile* file) : file_(file) {}
  base::Status Take(observe::Observation record) override;

 private:
  friend storage::ImportResult DecodeIntoStore(storage::Store&, const base::Context&, ImportSink&,
                                               const std::function<base::Status()>&, const std::filesystem::path&,
                                               const std::filesystem::path&, const storage::ImportProgress&);

  SessionFile* file_;
  base::Handoff<storage::PreparedObservation>::Sink* records_ = nullptr;
  base::Status status_;
  bool store_stopped_ = false;
};

// Runs `decode` (which feeds a decoder writing to `sink`) on a thread of its own and saves
// the records as they come; `source_path` and `export_path` are the import's. A failure of
// `decode`, or of the session file, stops the import after the records handed over before it
// and is the result's error as it is; a failure of the store stops the decoder's deliveries
// and reads "save observations: <cause>".
storage::ImportResult DecodeIntoStore(storage::Store& store, const base::Context& ctx, ImportSink& sink,
                                      const std::function<base::Status()>& decode,
                                      const std::filesystem::path& source_path,
                                      const std::filesystem::path& export_path,
                                      const storage::ImportProgress& progress = {});

// Saves records decoded already (the live pass's), on the calling thread, through the same
// import; a failure of the store reads "save observations: <cause>". The records stay as they
// are, for the caller to keep when saving failed.
storage::ImportResult ImportRecords(storage::Store& store, const base::Context& ctx,
                                    std::span<const observe::Observation> records,
                                    const std::filesystem::path& source_path, const std::filesystem::path& export_path);

}  // namespace ostvald::capture

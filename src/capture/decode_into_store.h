// A capture decoded straight into the store, on two cores: the decoder runs on a thread of
// its own and each record it makes goes to the session file (when there is one) and then, as
// a value, to the store's import on the calling thread. The replay (and so the finalisation)
// and the catch-up decode this way.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capture/session_file.h"
#include "observe/decoder.h"
#include "storage/store.h"

namespace ostvald::capture {

// The sink a decoder writes to while DecodeIntoStore runs.
class StoreFeedSink final : public observe::ObservationSink {
 public:
  explicit StoreFeedSink(SessionFile* file);
  base::Status Take(observe::Observation record) override { return records_.Take(std::move(record)); }

 private:
  friend storage::ImportResult DecodeIntoStore(storage::Store&, const base::Context&, StoreFeedSink&,
                                               const std::function<base::Status()>&, const std::filesystem::path&,
                                               const std::filesystem::path&, const storage::ImportProgress&);
  base::Status Hand(std::vector<observe::Observation>& records);

  RecordSink records_;
  storage::ObservationFeed* feed_ = nullptr;
  bool store_stopped_ = false;
};

// Runs `decode` (which feeds a decoder writing to `sink`) on a thread of its own and saves
// the records as they come, as Store::ImportFeed does; `source_path` and `export_path` are
// the import's. A failure of `decode`, or of the session file, stops the import after the
// records handed over before it and is the result's error as it is; a failure of the store
// stops the decoder's deliveries and reads "save observations: <cause>".
storage::ImportResult DecodeIntoStore(storage::Store& store, const base::Context& ctx, StoreFeedSink& sink,
                                      const std::function<base::Status()>& decode,
                                      const std::filesystem::path& source_path,
                                      const std::filesystem::path& export_path,
                                      const storage::ImportProgress& progress = {});

}  // namespace ostvald::capture

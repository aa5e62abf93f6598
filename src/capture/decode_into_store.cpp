#include "capture/decode_into_store.h"

#include <utility>

#include "capture/data_paths.h"

namespace ostvald::capture {

namespace {

// Records go to the saving thread in batches of this many (the store commits in batches of
// its own): small, so that saving starts early and memory stays flat however long the session.
constexpr size_t kHandOverBatch = 256;

}  // namespace

StoreFeedSink::StoreFeedSink(SessionFile* file)
    : records_(file, kHandOverBatch, [this](std::vector<observe::Observation>& records) { return Hand(records); }) {}

base::Status StoreFeedSink::Hand(std::vector<observe::Observation>& records) {
  for (observe::Observation& record : records)
    if (!feed_->Push(std::move(record))) {
      store_stopped_ = true;
      return base::Fail("the store stopped taking observations");
    }
  return base::Ok();
}

storage::ImportResult DecodeIntoStore(storage::Store& store, const base::Context& ctx, StoreFeedSink& sink,
                                      const std::function<base::Status()>& decode,
                                      const std::filesystem::path& source_path,
                                      const std::filesystem::path& export_path,
                                      const storage::ImportProgress& progress) {
  base::Status produced;
  storage::ImportResult imported = store.ImportFeed(
      ctx,
      [&](storage::ObservationFeed& feed) -> base::Status {
        sink.feed_ = &feed;
        produced = decode();
        // What the decoder made before a failure at the end (closing the session file) is
        // still saved.
        base::Status delivered = sink.records_.DeliverKept();
        if (produced) produced = std::move(delivered);
        if (produced) produced = sink.records_.status();
        return produced;
      },
      source_path, kNoRawCopies, export_path, progress);
  // A failure of the decoding side (the session file, say) is told as it is; one of the store
  // says that saving failed, and the decoding side's "stopped" that followed it is not told.
  if (!produced && !sink.store_stopped_) {
    imported.status = std::move(produced);
  } else if (!imported.status) {
    imported.status = base::WrapFail("save observations", std::move(imported.status.error()));
  }
  return imported;
}

}  // namespace ostvald::capture

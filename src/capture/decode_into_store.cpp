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
    if (!feed_->Push(std::move(record))) return base::Fail("the store stopped taking observations");
  return base::Ok();
}

storage::ImportResult DecodeIntoStore(storage::Store& store, const base::Context& ctx, StoreFeedSink& sink,
                                      const std::function<base::Status()>& decode,
                                      const std::filesystem::path& source_path,
                                      const std::filesystem::path& export_path,
                                      const storage::ImportProgress& progress) {
  return store.ImportFeed(
      ctx,
      [&](storage::ObservationFeed& feed) -> base::Status {
        sink.feed_ = &feed;
        if (auto st = decode(); !st) return st;
        if (auto st = sink.records_.DeliverKept(); !st) return st;
        return sink.records_.status();
      },
      source_path, kNoRawCopies, export_path, progress);
}

}  // namespace ostvald::capture

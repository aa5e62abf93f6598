#include "capture/decode_into_store.h"

#include <optional>
#include <utility>

#include "capture/data_paths.h"

namespace ostvald::capture {

namespace {

// Records go to the saving thread in chunks of this many (the import commits in batches of
// its own): small, so that saving starts early and memory stays flat however long the session.
constexpr size_t kHandOverChunk = 128;

storage::ImportResult SaveFailed(storage::Import& import, base::Error cause) {
  return import.Stop(base::Error::Wrap("save observations", cause));
}

}  // namespace

base::Status ImportSink::Take(observe::Observation record) {
  if (!status_) return status_;
  if (file_ != nullptr) {
    std::string line = observe::ObservationJson(record);
    line += '\n';
    if (auto st = file_->Append(line); !st) return status_ = st;
  }
  if (!records_->Push(storage::PrepareObservation(std::move(record)))) {
    store_stopped_ = true;
    return status_ = base::Fail("the store stopped taking observations");
  }
  return base::Ok();
}

storage::ImportResult DecodeIntoStore(storage::Store& store, const base::Context& ctx, ImportSink& sink,
                                      const std::function<base::Status()>& decode,
                                      const std::filesystem::path& source_path,
                                      const std::filesystem::path& export_path,
                                      const storage::ImportProgress& progress) {
  storage::Import import(store, ctx, source_path, kNoRawCopies, export_path, progress);
  if (auto st = import.Begin(); !st) return SaveFailed(import, st.error());
  base::Status produced;
  std::optional<base::Error> save_failure;
  {
    base::Handoff<storage::PreparedObservation> records(
        [&](base::Handoff<storage::PreparedObservation>::Sink& out) {
          sink.records_ = &out;
          produced = decode();
          if (produced) produced = sink.status_;
          sink.records_ = nullptr;
        },
        kHandOverChunk);
    for (;;) {
      // Nothing stays uncommitted while the import waits for the decoder.
      if (!records.Ready())
        if (auto st = import.Commit(); !st) {
          save_failure = st.error();
          break;
        }
      std::vector<storage::PreparedObservation> chunk = records.Next();
      if (chunk.empty()) break;
      if (auto st = import.Add(chunk); !st) {
        save_failure = st.error();
        break;
      }
      records.Recycle(std::move(chunk));
    }
    // Leaving the scope stops a decoder the store no longer takes records from, and waits for it.
  }
  // A failure of the decoding side (the session file, say) is told as it is, after what it
  // handed over before; one of the store says that saving failed, and the decoding side's
  // "stopped" that followed it is not told.
  if (!produced && !sink.store_stopped_) return import.Stop(std::move(produced.error()));
  if (save_failure) return SaveFailed(import, std::move(*save_failure));
  storage::ImportResult finished = import.Finish();
  if (!finished.status) finished.status = base::WrapFail("save observations", std::move(finished.status.error()));
  return finished;
}

storage::ImportResult ImportRecords(storage::Store& store, const base::Context& ctx,
                                    std::span<const observe::Observation> records,
                                    const std::filesystem::path& source_path, const std::filesystem::path& export_path) {
  std::vector<storage::PreparedObservation> ready;
  ready.reserve(records.size());
  for (const observe::Observation& record : records) ready.push_back(storage::PrepareObservation(record));
  storage::Import import(store, ctx, source_path, kNoRawCopies, export_path);
  if (auto st = import.Begin(); !st) return SaveFailed(import, st.error());
  if (auto st = import.Add(ready); !st) return SaveFailed(import, st.error());
  storage::ImportResult finished = import.Finish();
  if (!finished.status) finished.status = base::WrapFail("save observations", std::move(finished.status.error()));
  return finished;
}

}  // namespace ostvald::capture

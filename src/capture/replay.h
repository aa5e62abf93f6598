// Offline replay: a whole capture file decoded into a per-session JSONL file, imported into
// the local store, and the alliance boards the decoder collected saved beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "observe/decoder.h"
#include "observe/observation.h"
#include "pcap/packet.h"
#include "storage/store.h"

namespace ostvald::capture {

// Held by a replay for its whole run; the live decoding loop only tries it before each
// tick, so a replay and a live tick never overlap.
extern std::mutex replay_mu;

struct ReplayRequest {
  std::string in;
  std::string out;
  std::string uid;       // the allowed account; empty lets any capture through
  std::string alliance;  // seeds the probe pass only
  std::string expected_server;
  std::string expected_alliance_tag;
  // The store to fill; empty: observer.db under the data root derived from `out`.
  std::string database;
  // Where progress goes while the replay runs (see ProgressLine); null for none.
  std::FILE* progress = nullptr;
};

struct ReplayResult {
  std::string mode = "offline-pcap-replay";
  int64_t conversations = 0;
  int64_t plain_conversations = 0;
  int64_t decoded_frames = 0;
  int64_t own_alliance_records = 0;
  std::string output;
  std::string raw_upload = "forbidden";
  std::string website_upload = "disabled";
  observe::Identity observer;
  std::string database;
  std::string jsonl_export;
  int64_t new_stored_records = 0;
  // The parts of the capture that could not be read; what was read before and after them
  // was decoded and stored.
  pcap::CaptureDamage damage;
};

// Everything `replay` does except printing.
base::Result<ReplayResult> ReplayCapture(const ReplayRequest& request);
// The capture session's finalisation: the replay of the finished raw capture into `out` and
// the store (at `database`, or the data root's observer.db when empty), with every board the
// decoder holds saved as a replay saves them. Prints nothing.
base::Status FinalizeCapture(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expected_server,
                             const std::string& expected_tag, const std::string& database = "");

// The result record, indented by two spaces, without a final line feed. A damaged capture
// adds "damage" (offset, problem, resumedAt, skippedBytes, damagedParts) at its end.
std::string ReplayResultJson(const ReplayResult& result);

// "capture <path> is damaged at byte N: ...; what could be read was stored".
base::Error DamagedCaptureError(const std::string& in, const pcap::CaptureDamage& damage);


}  // namespace ostvald::capture

// Offline replay: a whole capture file decoded into a per-session JSONL file, imported into
// the local store, and the alliance boards the decoder collected saved beside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "observe/decoder.h"
#include "observe/observation.h"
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
};

// Everything `replay` does except printing.
base::Result<ReplayResult> ReplayCapture(const ReplayRequest& request);
// Replays and prints the result record on `out` as JSON indented by two spaces.
base::Status Replay(const ReplayRequest& request, std::ostream& out);

// The result record, indented by two spaces, without a final line feed.
std::string ReplayResultJSON(const ReplayResult& result);


}  // namespace ostvald::capture

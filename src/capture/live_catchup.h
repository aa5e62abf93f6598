// Whole-file passes that make up for what the live pass can lose: the catch-up (run by the
// live session) and the finalisation (run once by the capture session after capture ends).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "observe/boards.h"
#include "observe/observation.h"

namespace ostvald::storage {
class Store;
}
namespace ostvald::observe {
class Decoder;
}

namespace ostvald::capture {

struct PcapObservations {
  std::string lines;  // the decoder's JSONL output
  int64_t frames = 0;
  observe::VSDayMap vs_days;
  observe::Identity identity;  // on failure: what was found before it
  base::Status status;
};

// Decodes a whole capture file into observation lines in memory, with the same identity
// guards as the live session.
PcapObservations DecodePcapObservations(const std::string& path, const std::string& uid,
                                        const std::string& alliance, const std::string& expected_server,
                                        const std::string& expected_tag);

// Decodes the finished capture into `out` and the store (at `database`, or the data root's
// observer.db when empty); falls back to the full replay when the in-memory pass fails.
base::Status FinalizeCapture(const std::string& raw, const std::string& out, const std::string& uid,
                             const std::string& alliance, const std::string& expected_server,
                             const std::string& expected_tag, const std::string& database = "");

// "1:a=5;|2:b=7;|": day numbers ascending, each day's rows by UID; only days, UIDs and scores.
std::string VsBoardSig(const observe::VSDayMap& days);


}  // namespace ostvald::capture

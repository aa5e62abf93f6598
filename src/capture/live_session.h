// The live decoding session: while a capture is being written, each Tick reads the new
// records of the raw file, keeps per-connection stream buffers across polls, waits for the
// observer's login in the client stream, then decodes the server streams incrementally,
// imports the new observation lines into the store and saves boards on a cadence. Every 20
// seconds, or when a stream stops decoding, it catches up from the whole raw file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "capture/live_intake.h"
#include "capture/live_schedule.h"
#include "capture/session_file.h"
#include "observe/boards.h"
#include "observe/decoder.h"
#include "observe/observation.h"

namespace ostvald::storage {
class Store;
}

namespace ostvald::capture {

inline constexpr size_t kMaxPendingLineBytes = 8u << 20;  // 8388608
inline constexpr size_t kLiveErrMaxBytes = 240;
// How much of a reconnect's client stream is searched for its login before it is dropped.
inline constexpr size_t kReconnectLoginBytes = 64 * 1024;

// The counters the page shows.
struct TickDiag {
  bool waiting_identity = false;
  bool pending_persist = false;
  int64_t pending_lines = 0;
  int64_t imported_total = 0;
  int64_t decoded_frames = 0;
  int64_t packets_seen = 0;
  std::string last_error;   // left out when empty
  std::string last_tick_at;  // left out when no tick ran
};
std::string TickDiagJson(const TickDiag& diag);

// Records imported by one tick, and the error that ended it (the count stands either way).
struct TickResult {
  int64_t imported = 0;
  base::Status status;
  // The identity guards refused this capture (another account, server or alliance): no tick
  // stores anything of it any more, and `status` says why.
  bool refused = false;
};

// Records whose import failed, with the bytes of their lines, kept for the next tick.
struct PendingRecords {
  std::vector<observe::Observation> records;
  size_t line_bytes = 0;

  bool empty() const { return records.empty(); }
  void Clear() { *this = PendingRecords(); }
  // Keeps the newest of `kept` whose lines fit the cap; true when some were dropped.
  bool Keep(std::vector<observe::Observation> kept, size_t bytes);
};

class LiveSession {
 public:
  LiveSession(std::string raw, std::string out, std::string uid, std::string expected_server,
              std::string expected_alliance_tag, std::string enrolled_alliance_id);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  TickResult Tick();
  TickDiag Diag() const;
  // Releases the output file; a later Tick that needs it opens it again.
  void Close();

  // For tests and the page: the identity in force.
  observe::Identity identity() const;

  // With true (the default) the periodic catch-up runs only after the live pass lost
  // something it cannot get back by itself: server bytes it had to give up, frames it
  // could not decode, lines whose import failed. A healthy live pass then costs time in
  // proportion to the new data only, instead of re-decoding the whole file every 20 s.
  // The first catch-up and the catch-up of a stuck stream run either way.
  void SetCatchUpOnlyAfterLoss(bool on);

 private:
  friend class LiveSessionTestPeer;

  TickResult TickLocked();
  base::Status EnsureDecoder();
  base::Status RescanWithAlliance(std::string_view id);
  // Refuses a reconnect that logs in as another account; drops its client stream once read.
  base::Status CheckReconnectLogin(LiveConv& conv);
  std::pair<int64_t, base::Status> DecodeConv(LiveConv& conv);
  // The steps of a tick. DeliverPending stores what an earlier tick could not (true when
  // there was something); DecodeAndStore decodes every conversation and stores the records.
  base::Result<bool> DeliverPending(TickResult& result);
  base::Result<int64_t> DecodeAll();
  TickResult DecodeAndStore(TickResult result, bool new_packets);
  TickResult Failed(TickResult result, const base::Error& err);
  // Stores the records (completing them in place), the identity and the boards due.
  base::Result<int64_t> Persist(std::vector<observe::Observation>& records);
  // The records the decoder wrote since they were last taken; their lines are in the file.
  std::vector<observe::Observation> TakeDecodedRecords();
  base::Status OpenOutput();
  void CloseOutput();
  void MakeDecoder();
  void ResetOffsets();
  // Runs the catch-up and books its outcome the way both places in Tick need it.
  base::Result<int64_t> RunCatchUp();

  // Whole-file passes (live_catchup.cpp).
  base::Result<int64_t> CatchUpFromPcap();
  base::Status SaveVsOn(storage::Store& store, const observe::VsDayMap& days);
  base::Status SaveVs(const observe::VsDayMap& days);

  mutable std::mutex mu_;
  std::string raw_path_, out_path_, uid_, server_, tag_, enrolled_alliance_id_;
  LiveIntake intake_;
  CatchUpSchedule catch_up_;
  BoardCadence boards_;
  PendingRecords pending_;
  std::optional<SessionFile> file_;
  std::unique_ptr<RecordSink> sink_;
  std::unique_ptr<observe::Decoder> decoder_;
  observe::Identity identity_;
  std::string data_root_, database_, discovery_dir_, jsonl_export_;
  bool started_ = false;
  // The identity refusal that stopped this capture, if any; every later tick reports it.
  std::optional<base::Error> refusal_;
  bool waiting_identity_ = false;
  bool alliance_rescan_done_ = false;
  std::string last_tick_err_;
  base::Time last_tick_at_;
  int64_t imported_total_ = 0;
  int64_t decoded_frames_ = 0;
};

std::unique_ptr<LiveSession> NewLiveSession(std::string raw, std::string out, std::string uid,
                                            std::string expected_server, std::string expected_alliance_tag,
                                            std::string enrolled_alliance_id);

// Trimmed and lower-cased: 16 to 64 characters, all of 0-9 and a-f.
bool LooksLikeGameAllianceId(std::string_view id);

// An error's text fit for the page: withheld when it mentions a credential, else cut to
// 240 bytes followed by "…". Empty for success.
std::string SanitizeLiveErr(const base::Status& status);
std::string SanitizeLiveErr(const base::Error& err);

// Records kept after a failed import: the newest whose lines add up to at most
// kMaxPendingLineBytes. `line_bytes` is their lines' total, updated. Returns whether any
// record was dropped.
bool CapPendingRecords(std::vector<observe::Observation>& records, size_t& line_bytes);

}  // namespace ostvald::capture

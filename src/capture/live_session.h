// The live decoding session: while a capture is being written, each Tick reads the new
// records of the raw file, keeps per-connection stream buffers across polls, waits for the
// observer's login in the client stream, then decodes the server streams incrementally,
// imports the new observation lines into the store and saves boards on a cadence. Every 20
// seconds, or when a stream stops decoding, it catches up from the whole raw file.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/live_stream.h"
#include "observe/boards.h"
#include "observe/decoder.h"
#include "observe/observation.h"
#include "pcap/ip_addr.h"
#include "pcap/packet.h"
#include "pcap/tail.h"

namespace ostvald::storage {
class Store;
}

namespace ostvald::capture {

inline constexpr size_t kMaxEarlyPackets = 64;
inline constexpr int64_t kStuckUndecodedBytes = 64;
inline constexpr int kStuckTicksForCatchUp = 5;
inline constexpr auto kStuckCatchUpMinGap = std::chrono::seconds(5);
inline constexpr auto kCatchUpInterval = std::chrono::seconds(20);
inline constexpr auto kBookkeepingInterval = std::chrono::seconds(12);
inline constexpr int64_t kBookkeepingEveryNthPass = 5;
inline constexpr size_t kMaxPendingLineBytes = 8u << 20;  // 8388608
inline constexpr size_t kLiveErrMaxBytes = 240;

// The counters the page shows.
struct TickDiag {
  bool waitingIdentity = false;
  bool pendingPersist = false;
  int64_t pendingLines = 0;
  int64_t importedTotal = 0;
  int64_t decodedFrames = 0;
  int64_t packetsSeen = 0;
  std::string lastError;   // left out when empty
  std::string lastTickAt;  // left out when no tick ran
};
std::string TickDiagJSON(const TickDiag& diag);

// Records imported by one tick, and the error that ended it (the count stands either way).
struct TickResult {
  int64_t imported = 0;
  base::Status status;
};

// One TCP conversation as the live session sees it.
struct liveConv {
  pcap::Endpoint A, B;  // A the lesser
  pcap::IPAddr client;
  bool clientOK = false;
  tcpStream s2c, c2s;
  int64_t s2cAt = 0;      // offset in s2c up to which decoded frames are committed to the store
  int64_t pendingAt = 0;  // offset in s2c up to which frames are decoded but not yet committed
  bool tlsKnown = false, isTLS = false;
  bool skipC2S = false;
  int64_t pkts = 0;
  std::deque<pcap::Packet> early;  // held until the client side is known
  int64_t droppedSeen = 0;         // held segments the server stream had given up, as last seen

  bool plain() const { return clientOK && !isTLS; }
};

// Lines the decoder writes go to the session's JSONL file and to the tick buffer.
class lineTee : public std::streambuf {
 public:
  lineTee(int fd, std::string* copy) : fd_(fd), copy_(copy) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
  std::string* copy_;
};

class liveSession {
 public:
  liveSession(std::string raw, std::string out, std::string uid, std::string expectedServer,
              std::string expectedAllianceTag, std::string enrolledAllianceID);
  ~liveSession();
  liveSession(const liveSession&) = delete;
  liveSession& operator=(const liveSession&) = delete;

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
  friend class liveSessionTestPeer;

  void ingestPacket(const pcap::Packet& packet);
  void offerLivePacket(liveConv& conv, const pcap::Packet& packet);
  base::Status ensureDecoder();
  base::Status rescanWithAlliance(std::string_view id);
  std::pair<int64_t, base::Status> decodeConv(liveConv& conv);
  void commitPendingOffsets();
  base::Result<int64_t> persist(const std::string& lines);
  base::Status openOutput();
  void closeOutput();
  void makeDecoder();
  void resetOffsets();
  bool catchUpDue(base::Time now) const;
  // Runs the catch-up and books its outcome the way both places in Tick need it.
  base::Result<int64_t> runCatchUp();

  // Whole-file passes (live_catchup.cpp).
  base::Result<int64_t> catchUpFromPcap();
  base::Status saveVSOn(storage::Store& store, const observe::VSDayMap& days);
  base::Status saveVS(const observe::VSDayMap& days);

  mutable std::mutex mu_;
  std::string rawPath_, outPath_, uid_, server_, tag_, enrolledAllianceID_;
  pcap::ClassicTail tail_;
  std::map<std::string, liveConv> convs_;
  int out_fd_ = -1;
  std::unique_ptr<lineTee> tee_;
  std::unique_ptr<std::ostream> out_;
  std::string tickBuf_;
  std::unique_ptr<observe::Decoder> decoder_;
  observe::Identity identity_;
  std::string dataRoot_, database_, discoveryDir_, jsonlExport_, rawDecoded_;
  bool started_ = false;
  bool waitingIdentity_ = false;
  int64_t bookkeepingTicks_ = 0;
  base::Time lastBookkeeping_;
  bool allianceRescanDone_ = false;
  std::string pendingLines_;
  int64_t pendingImport_ = 0;
  std::string lastTickErr_;
  base::Time lastTickAt_;
  int64_t importedTotal_ = 0;
  int64_t decodedFrames_ = 0;
  int64_t packetsSeen_ = 0;
  int stuckDecodeTicks_ = 0;
  base::Time lastCatchUp_;
  int64_t catchUpFrames_ = 0;
  std::string vsSig_;
  bool catchUpOnlyAfterLoss_ = true;
  bool liveLoss_ = false;  // something was lost since the last catch-up
};

std::unique_ptr<liveSession> newLiveSession(std::string raw, std::string out, std::string uid,
                                            std::string expectedServer, std::string expectedAllianceTag,
                                            std::string enrolledAllianceID);

// Trimmed and lower-cased: 16 to 64 characters, all of 0-9 and a-f.
bool looksLikeGameAllianceID(std::string_view id);

// Reads frames from `from` on (clamped to the data) and hands each decoded object's command
// to the decoder. Returns the offset of the first frame that could not be read (a frame cut
// off at the end is read again, whole, later) and the number of objects decoded.
// `undecodable`, when given, counts the frames that were read but did not decode, and a
// frame that cannot be read for any reason but the end of the data.
std::pair<int64_t, int64_t> decodeIncomingFrom(base::ByteView bytes, int64_t from, observe::Decoder& decoder,
                                               int64_t* undecodable = nullptr);

// An error's text fit for the page: withheld when it mentions a credential, else cut to
// 240 bytes followed by "…". Empty for success.
std::string sanitizeLiveErr(const base::Status& status);
std::string sanitizeLiveErr(const base::Error& err);

// Pending import lines kept after a failed import: at most the last kMaxPendingLineBytes,
// starting at a line. Returns whether anything was cut.
bool capPendingLines(std::string& lines);
// Line feeds in the lines; a non-blank text without one counts as one line.
int64_t countPendingLines(std::string_view lines, bool capped);

}  // namespace ostvald::capture

// The decoder: the one stateful object of the observe module. A capture run creates one,
// tells it who the observer is and hands it every game command found in a decoded frame.
// March and rally commands become observation lines on its output; board and activity
// commands update snapshots that the caller reads back through the getters.
//
// Locking: mu_ guards every field. One task calls Handle; others may call the getters,
// Identity, Count, SetLoginIdentity and SetDiscoveryDir. No call chain takes mu_ twice:
// helpers whose names end in Locked expect it held.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "observe/board_state.h"
#include "observe/observation.h"
#include "sfs/object.h"

namespace ostvald::observe {

// Where a decoder hands the observation records it writes, as values: the capture pipeline
// writes the session's JSONL line and stores the record without reading the line back.
// Take runs under the decoder's lock, in the order of the records; an error is the
// decoder's write error.
class ObservationSink {
 public:
  virtual ~ObservationSink() = default;
  virtual base::Status Take(Observation record) = 0;
};

// One line of the discovery summary.
struct DiscoveryCommand {
  std::string command;
  int64_t count = 0;
  std::vector<std::string> keys;
  bool sample = false;
};

class Decoder {
 public:
  // Lines go to `out`, which must outlive the decoder; with no `out` the decoder writes
  // nowhere but still counts its lines and learns the identity (a probe). The own account id
  // and the alliance id (lower-cased) may be empty.
  Decoder(std::ostream* out, std::string own_uid, std::string alliance_id);
  // Records go to `sink` (which must outlive the decoder) instead of a stream.
  Decoder(ObservationSink* sink, std::string own_uid, std::string alliance_id);
  // A probe: writes nowhere.
  Decoder(std::nullptr_t, std::string own_uid, std::string alliance_id)
      : Decoder(static_cast<std::ostream*>(nullptr), std::move(own_uid), std::move(alliance_id)) {}
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void SetDiscoveryDir(std::string_view dir);
  // Writes the discovery summary now if it changed since it was last written. The summary
  // is otherwise rewritten at most once a second while commands arrive, and when the
  // decoder is destroyed.
  void FlushDiscovery();
  // Every non-empty field replaces the decoder's; the alliance id becomes the filter.
  void SetLoginIdentity(const observe::Identity& id);
  // A copy of what is known about the observer.
  observe::Identity Identity() const;
  int64_t Count() const;

  // Routes one game command. Only a failed write of an observation line is an error.
  // `at` is when the message arrived (a capture file's packet time); the zero time means
  // now, as for live traffic. Records and boards made from the message carry that time.
  base::Status Handle(std::string_view command, const sfs::SfsObject& params, base::Time at = {});

  // A copy of one board, taken under the lock: a new board needs no getter of its own.
  template <typename T>
  T Board(T BoardState::*board) const {
    std::lock_guard lock(mu_);
    return (*boards_).*board;
  }
  MemberListSnapshot MemberList() const { return Board(&BoardState::members); }
  DonationWeekMap DonationWeeks() const { return Board(&BoardState::donation_weeks); }
  VsDayMap VsDays() const { return Board(&BoardState::vs_days); }
  AlliancePowerBoard AlliancePower() const { return Board(&BoardState::alliance_power); }
  SkysharkBoard Skyshark() const { return Board(&BoardState::skyshark); }
  CanyonSnapshot Canyon() const { return Board(&BoardState::canyon); }
  DesertSnapshot Desert() const { return Board(&BoardState::desert); }
  LeagueSnapshot League() const { return Board(&BoardState::league); }
  TrainsSnapshot Trains() const { return Board(&BoardState::trains); }
  TrucksSnapshot Trucks() const { return Board(&BoardState::trucks); }
  VirusSnapshot Virus() const { return Board(&BoardState::virus); }
  // The event results in order; the initiator virus records newest first, equal times by
  // account id.
  EventsSnapshot Events() const;
  std::vector<InitiatorVirusSnapshot> InitiatorVirus() const;

 private:
  friend class DecoderTestPeer;

  // The time of the message being handled (see Handle).
  base::Time MessageTime() const { return message_time_.IsZero() ? base::Now() : message_time_; }

  // Marches and rallies.
  base::Status HandleWorldMarch(std::string_view command, const sfs::SfsObject& params);
  base::Status HandleRally(std::string_view command, const sfs::SfsObject& params);
  base::Status HandleRallyRemoval(std::string_view command, const sfs::SfsObject& params);
  base::Result<Observation> DecodeMarch(std::string_view command, const sfs::SfsObject& march);
  void CachePlayerHq(const sfs::SfsObject& params);
  // `raw` is the object the record was read from; its sanitised copy goes into the line.
  base::Status Write(Observation record, const sfs::SfsObject& raw);
  // Groups of board and activity commands; true when the group recognises the name.
  bool DispatchBoards(std::string_view command, const sfs::SfsObject& params);

  // Discovery.
  void NoteDiscovery(std::string_view command, const sfs::SfsObject& params);
  void FlushDiscoveryLocked();
  bool MakeDiscoveryDirLocked();

  // --- board and activity steps (filled in with the boards) ---
  void IngestMemberList(const sfs::SfsObject& params);
  void IngestVsDaily(const sfs::SfsObject& params);
  void IngestAlliancePower(const sfs::SfsObject& params);
  void IngestAllianceSearch(const sfs::SfsObject& params);
  void IngestSkyshark(const sfs::SfsObject& params);
  void IngestLeagueOpponent(const sfs::SfsObject& params);
  void IngestLeagueOverview(const sfs::SfsObject& params);
  void IngestLeagueStandings(const sfs::SfsObject& params);
  void IngestMails(const sfs::SfsObject& params);
  void IngestTrains(const sfs::SfsObject& params);
  void IngestTruckBoard(const sfs::SfsObject& params);
  void IngestOwnTrucks(const sfs::SfsObject& params);
  void IngestTruckSend(const sfs::SfsObject& params);
  void IngestDesertActivity(const sfs::SfsObject& params);
  void IngestDesertBattleHistory(const sfs::SfsObject& params);
  void IngestDesertTimes(const sfs::SfsObject& params);
  void IngestDesertAssign(const sfs::SfsObject& params);
  void IngestVirusInit(const sfs::SfsObject& params);
  void IngestBattleTeamInfo(const sfs::SfsObject& params);
  void IngestVirusEffectChange(const sfs::SfsObject& params);
  void IngestVirusLighthouse(const sfs::SfsObject& params);
  void IngestCanyonActInfo(const sfs::SfsObject& params);
  void IngestCanyonPlayers(const sfs::SfsObject& params);
  void IngestCanyonBattleHistory(const sfs::SfsObject& params);
  // Runs inside write's hold of mu_ for every record, duplicates included.
  void RememberRallyLeader(const Observation& record);
  // mu_ held by the caller.
  void StoreInitiatorVirus(const std::string& uid, const std::string& name, int64_t vr, const std::string& team,
                           const std::string& source, base::Time at);
  void IngestTrainFromMail(const sfs::SfsObject& mail, base::Time now);
  std::optional<EventResult> ParseEventMail(const sfs::SfsObject& mail, base::Time now);
  // Takes mu_ briefly to read the member list and the alliance id.
  std::optional<EventResult> ParseCanyonMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                             const sfs::SfsObject& mail, const base::Json& body, base::Time now);
  // Merges a history record into the stored results; takes mu_.
  void UpsertEvent(base::Time now, EventResult record);

  mutable std::mutex mu_;
  std::string alliance_id_;  // always lower case
  std::string own_uid_;
  observe::Identity identity_;
  std::ostream* out_;
  ObservationSink* sink_ = nullptr;
  // Set by Handle for the message it routes; only the task that calls Handle reads it.
  base::Time message_time_;
  // The records written so far, by a 128-bit digest of what makes a record new (see Write):
  // a long session writes hundreds of thousands, and their keys in full were the largest
  // part of the decoder's memory (about 170 bytes a record against 40).
  struct RecordDigest {
    uint64_t hi = 0, lo = 0;
    bool operator==(const RecordDigest&) const = default;
  };
  struct RecordDigestHash {
    size_t operator()(const RecordDigest& d) const { return size_t(d.lo); }
  };
  std::unordered_set<RecordDigest, RecordDigestHash> seen_;
  std::unordered_map<std::string, int64_t> player_hq_;
  int64_t count_ = 0;
  std::string discovery_dir_;
  std::map<std::string, DiscoveryCommand> discovery_;
  // Sample files known to exist (written here or found on disk), so that a command seen a
  // million times is not a million file look-ups.
  std::unordered_set<std::string> discovery_samples_;
  bool discovery_dir_made_ = false;
  bool discovery_dirty_ = false;
  std::chrono::steady_clock::time_point discovery_flushed_at_{};
  std::unique_ptr<BoardState> boards_;
};

// The game commands' own names of the march, rally and user-info replies.
inline constexpr std::string_view kWorldMarchNew = "push.world.march.new";
inline constexpr std::string_view kWorldMarchGet = "push.world.march.world.get.new";

// Exposed for tests and for the discovery files' names.
std::string SanitizeDiscoveryName(std::string_view command);
std::vector<std::string> DiscoverySampleNames(std::string_view command, const sfs::SfsObject& params);
// Depth-first search for march objects: an object with "ownerUid", "armyInfo" or "_proto".
std::vector<const sfs::SfsObject*> CollectMarches(const sfs::SfsObject& params);

}  // namespace ostvald::observe

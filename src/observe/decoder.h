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
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "observe/observation.h"
#include "observe/virus.h"
#include "sfs/object.h"

namespace ostvald::observe {

struct BoardState;

// One line of the discovery summary.
struct DiscoveryCommand {
  std::string Command;
  int64_t Count = 0;
  std::vector<std::string> Keys;
  bool Sample = false;
};

class Decoder {
 public:
  // Lines go to `out`, which must outlive the decoder; with no `out` the decoder writes
  // nowhere but still counts its lines and learns the identity (a probe). The own account id
  // and the alliance id (lower-cased) may be empty.
  Decoder(std::ostream* out, std::string own_uid, std::string alliance_id);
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
  base::Status Handle(std::string_view command, const sfs::SFSObject& params);

  // Board getters: each returns a copy taken under the lock.
  MemberListSnapshot MemberList() const;
  DonationWeekMap DonationWeeks() const;
  VSDayMap VSDays() const;
  AlliancePowerBoard AlliancePower() const;
  SkysharkBoard Skyshark() const;
  CanyonSnapshot Canyon() const;
  DesertSnapshot Desert() const;
  EventsSnapshot Events() const;
  LeagueSnapshot League() const;
  TrainsSnapshot Trains() const;
  TrucksSnapshot Trucks() const;
  VirusSnapshot Virus() const;
  // Newest first; equal times by account id.
  std::vector<InitiatorVirusSnapshot> InitiatorVirus() const;

 private:
  friend class DecoderTestPeer;

  // Marches and rallies.
  base::Status handleWorldMarch(std::string_view command, const sfs::SFSObject& params);
  base::Status handleRally(std::string_view command, const sfs::SFSObject& params);
  base::Status handleRallyRemoval(std::string_view command, const sfs::SFSObject& params);
  base::Result<Observation> decodeMarch(std::string_view command, const sfs::SFSObject& march);
  void cachePlayerHQ(const sfs::SFSObject& params);
  // `raw` is the object the record was read from; its sanitised copy goes into the line.
  base::Status write(Observation record, const sfs::SFSObject& raw);
  // Groups of board and activity commands; true when the group recognises the name.
  bool dispatchBoards(std::string_view command, const sfs::SFSObject& params);

  // Discovery.
  void noteDiscovery(std::string_view command, const sfs::SFSObject& params);
  void flushDiscoveryLocked();
  bool makeDiscoveryDirLocked();

  // --- board and activity steps (filled in with the boards) ---
  void ingestMemberList(const sfs::SFSObject& params);
  void ingestVSDaily(const sfs::SFSObject& params);
  void ingestAlliancePower(const sfs::SFSObject& params);
  void ingestAllianceSearch(const sfs::SFSObject& params);
  void ingestSkyshark(const sfs::SFSObject& params);
  void ingestLeagueOpponent(const sfs::SFSObject& params);
  void ingestLeagueOverview(const sfs::SFSObject& params);
  void ingestLeagueStandings(const sfs::SFSObject& params);
  void ingestMails(const sfs::SFSObject& params);
  void ingestTrains(const sfs::SFSObject& params);
  void ingestTruckBoard(const sfs::SFSObject& params);
  void ingestOwnTrucks(const sfs::SFSObject& params);
  void ingestTruckSend(const sfs::SFSObject& params);
  void ingestDesertActivity(const sfs::SFSObject& params);
  void ingestDesertBattleHistory(const sfs::SFSObject& params);
  void ingestDesertTimes(const sfs::SFSObject& params);
  void ingestDesertAssign(const sfs::SFSObject& params);
  void ingestVirusInit(const sfs::SFSObject& params);
  void ingestBattleTeamInfo(const sfs::SFSObject& params);
  void ingestVirusEffectChange(const sfs::SFSObject& params);
  void ingestVirusLighthouse(const sfs::SFSObject& params);
  void ingestCanyonActInfo(const sfs::SFSObject& params);
  void ingestCanyonPlayers(const sfs::SFSObject& params);
  void ingestCanyonBattleHistory(const sfs::SFSObject& params);
  // Runs inside write's hold of mu_ for every record, duplicates included.
  void rememberRallyLeader(const Observation& record);
  // mu_ held by the caller.
  void storeInitiatorVirus(const std::string& uid, const std::string& name, int64_t vr, const std::string& team,
                           const std::string& source, base::Time at);
  void ingestTrainFromMail(const sfs::SFSObject& mail, base::Time now);
  std::optional<EventResult> parseEventMail(const sfs::SFSObject& mail, base::Time now);
  // Takes mu_ briefly to read the member list and the alliance id.
  std::optional<EventResult> parseCanyonMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                             const sfs::SFSObject& mail, const base::Json& body, base::Time now);
  // Merges a history record into the stored results; takes mu_.
  void upsertEvent(base::Time now, EventResult record);

  mutable std::mutex mu_;
  std::string allianceID_;  // always lower case
  std::string ownUID_;
  observe::Identity identity_;
  std::ostream* out_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, int64_t> playerHQ_;
  int64_t count_ = 0;
  std::string discoveryDir_;
  std::map<std::string, DiscoveryCommand> discovery_;
  // Sample files known to exist (written here or found on disk), so that a command seen a
  // million times is not a million file look-ups.
  std::unordered_set<std::string> discoverySamples_;
  bool discoveryDirMade_ = false;
  bool discoveryDirty_ = false;
  std::chrono::steady_clock::time_point discoveryFlushedAt_{};
  std::unique_ptr<BoardState> boards_;
};

// The game commands' own names of the march, rally and user-info replies.
inline constexpr std::string_view kWorldMarchNew = "push.world.march.new";
inline constexpr std::string_view kWorldMarchGet = "push.world.march.world.get.new";

// Exposed for tests and for the discovery files' names.
std::string sanitizeDiscoveryName(std::string_view command);
std::vector<std::string> discoverySampleNames(std::string_view command, const sfs::SFSObject& params);
// Depth-first search for march objects: an object with "ownerUid", "armyInfo" or "_proto".
std::vector<const sfs::SFSObject*> collectMarches(const sfs::SFSObject& params);

}  // namespace ostvald::observe

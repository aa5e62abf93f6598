#include "observe/decoder.h"

#include "observe/board_state.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"
#include "sfs/redact.h"

namespace ostvald::observe {
namespace {

void CollectMarches(const sfs::SFSObject& obj, std::vector<const sfs::SFSObject*>& out) {
  if (obj.Has("ownerUid") || obj.Has("armyInfo") || obj.Has("_proto")) {
    out.push_back(&obj);
    return;
  }
  for (size_t i = 0; i < obj.size(); ++i) {
    const sfs::SFSValue& v = obj.ValueAt(i);
    if (const sfs::SFSObject* child = v.AsObject()) {
      CollectMarches(*child, out);
    } else if (const sfs::SFSArray* items = v.AsArray()) {
      for (const sfs::SFSValue& item : items->Items())
        if (const sfs::SFSObject* child = item.AsObject()) CollectMarches(*child, out);
    }
  }
}

}  // namespace

std::vector<const sfs::SFSObject*> collectMarches(const sfs::SFSObject& params) {
  std::vector<const sfs::SFSObject*> out;
  CollectMarches(params, out);
  return out;
}

Decoder::Decoder(std::ostream* out, std::string own_uid, std::string alliance_id)
    : allianceID_(lowerASCII(alliance_id)), ownUID_(std::move(own_uid)), out_(out),
      boards_(std::make_unique<BoardState>()) {
  identity_.UID = ownUID_;
  identity_.AllianceID = allianceID_;
}

Decoder::~Decoder() { FlushDiscovery(); }

void Decoder::SetDiscoveryDir(std::string_view dir) {
  std::lock_guard lock(mu_);
  std::string trimmed(trimSpace(dir));
  if (trimmed == discoveryDir_) return;
  if (discoveryDirty_) flushDiscoveryLocked();
  discoveryDir_ = std::move(trimmed);
  discoverySamples_.clear();
  discoveryDirMade_ = false;
}

void Decoder::SetLoginIdentity(const observe::Identity& id) {
  std::lock_guard lock(mu_);
  if (!id.UID.empty()) {
    identity_.UID = id.UID;
    ownUID_ = id.UID;
  }
  if (!id.Server.empty()) identity_.Server = id.Server;
  if (!id.Name.empty()) identity_.Name = id.Name;
  if (!id.AllianceID.empty()) {
    allianceID_ = lowerASCII(id.AllianceID);
    identity_.AllianceID = allianceID_;
  }
  if (!id.AllianceName.empty()) identity_.AllianceName = id.AllianceName;
  if (!id.AllianceAbbr.empty()) identity_.AllianceAbbr = id.AllianceAbbr;
}

observe::Identity Decoder::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

int64_t Decoder::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

base::Status Decoder::Handle(std::string_view command, const sfs::SFSObject& params) {
  noteDiscovery(command, params);
  if (command == "get.new.user.info" || command == "get.user.info.multi") {
    cachePlayerHQ(params);
    return base::Ok();
  }
  if (command == kWorldMarchNew || command == kWorldMarchGet) return handleWorldMarch(command, params);
  if (command == "push.world.march.del" || command == "push.world.march.return") return base::Ok();
  if (command == "push.alliance.march.create" || command == "push.alliance.march.refresh")
    return handleRally(command, params);
  if (command == "push.alliance.march.remove") return handleRallyRemoval(command, params);
  dispatchBoards(command, params);
  return base::Ok();
}

bool Decoder::dispatchBoards(std::string_view c, const sfs::SFSObject& p) {
  // Groups in their order; the first that knows the name takes it, even to do nothing.
  if (c == "al.rank") return ingestMemberList(p), true;
  if (c == "al.battle.rank.info") return ingestVSDaily(p), true;
  if (c == "get.al.info") return ingestLeagueOpponent(p), true;
  if (c == "al.battle.all.week.vs.info") return ingestLeagueOverview(p), true;
  if (c == "get.alliance.duel.group.info") return ingestLeagueStandings(p), true;
  if (c == "push.mail" || c == "push.chat.get.system.mails") return ingestMails(p), true;
  if (c == "alliance.train.info") return ingestTrains(p), true;
  if (c == "train.list") return ingestTruckBoard(p), true;
  if (c == "train.data" || c == "push.train.data") return ingestOwnTrucks(p), true;
  if (c == "train.send") return ingestTruckSend(p), true;
  if (c == "rank.get") {
    if (firstNumber(p, "type") == 2) ingestAlliancePower(p);
    return true;
  }
  if (c == "al.search") return ingestAllianceSearch(p), true;
  if (c == "alliance.challenge.new.damage.rank") return ingestSkyshark(p), true;
  if (c == "dragon.activity.info") return ingestDesertActivity(p), true;
  if (c == "dragon.battle.history") return ingestDesertBattleHistory(p), true;
  if (c == "get.dragon.battle.times") return ingestDesertTimes(p), true;
  if (c == "dragon.assign.player.info") return ingestDesertAssign(p), true;
  if (c == "dragon.operate.log" || c == "dragon.apply.battle") return true;
  if (c == "init") return ingestVirusInit(p), true;
  if (c == "get.battle.team.info") return ingestBattleTeamInfo(p), true;
  if (c == "push.batch.effect.change") return ingestVirusEffectChange(p), true;
  if (c == "push.light.house.simple.info") return ingestVirusLighthouse(p), true;
  if (c == "quarantine.act.info") return ingestCanyonActInfo(p), true;
  if (c == "quarantine.act.player.list") return ingestCanyonPlayers(p), true;
  if (c == "quarantine.battle.history.list") return ingestCanyonBattleHistory(p), true;
  if (c == "quarantine.commander.list" || c == "quarantine.operate.log.list") return true;
  return false;
}

void Decoder::cachePlayerHQ(const sfs::SFSObject& params) {
  std::vector<std::pair<std::string, int64_t>> levels;
  auto visit = [&](auto& self, const sfs::SFSObject& obj) -> void {
    const std::string uid = firstScalar(&obj, {"uid", "ownerUid", "gameUid"});
    const int64_t level = firstNumber(&obj, {"mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel"});
    if (!uid.empty() && level > 0) levels.emplace_back(uid, level);
    for (size_t i = 0; i < obj.size(); ++i) {
      const sfs::SFSValue& v = obj.ValueAt(i);
      if (const sfs::SFSObject* child = v.AsObject()) {
        self(self, *child);
      } else if (const sfs::SFSArray* items = v.AsArray()) {
        for (const sfs::SFSValue& item : items->Items())
          if (const sfs::SFSObject* child = item.AsObject()) self(self, *child);
      }
    }
  };
  visit(visit, params);
  if (levels.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [uid, level] : levels) playerHQ_[uid] = level;
}

base::Status Decoder::handleWorldMarch(std::string_view command, const sfs::SFSObject& params) {
  const std::vector<const sfs::SFSObject*> marches = collectMarches(params);
  std::string alliance;
  std::string own;
  {
    std::lock_guard lock(mu_);
    alliance = allianceID_;
    own = ownUID_;
  }
  if (alliance.empty()) {
    // Learn the own alliance from the observer's own march.
    for (const sfs::SFSObject* m : marches) {
      auto record = decodeMarch(command, *m);
      if (!record || own.empty() || record->OwnerUID != own || record->AllianceID.empty()) continue;
      std::lock_guard lock(mu_);
      if (allianceID_.empty()) {
        allianceID_ = lowerASCII(record->AllianceID);
        identity_.AllianceID = allianceID_;
      }
      alliance = allianceID_;
      break;
    }
    if (alliance.empty()) return base::Ok();
  }
  for (const sfs::SFSObject* m : marches) {
    auto record = decodeMarch(command, *m);
    if (!record || record->AllianceID.empty() || !equalFoldASCII(record->AllianceID, alliance)) continue;
    record->AllianceConfirmed = true;
    record->Relationship = "same_alliance";
    if (auto s = write(std::move(*record), *m); !s) return s;
  }
  return base::Ok();
}

base::Status Decoder::handleRallyRemoval(std::string_view command, const sfs::SFSObject& params) {
  Observation r;
  r.Timestamp = base::Now();
  r.Command = std::string(command);
  r.Relationship = "same_alliance";
  r.AllianceConfirmed = true;
  {
    std::lock_guard lock(mu_);
    r.AllianceID = allianceID_;
  }
  r.TeamUUID = scalarString(params, "teamUuid");
  return write(std::move(r), params);
}

base::Status Decoder::write(Observation record, const sfs::SFSObject& raw) {
  const std::string key = record.Command + "|" + record.TeamUUID + "|" + record.UUID + "|" + record.OwnerUID + "|" +
                          std::to_string(record.Power) + "|" + std::to_string(record.CurHP);
  std::lock_guard lock(mu_);
  rememberRallyLeader(record);
  if (!seen_.insert(key).second) return base::Ok();
  if (!ownUID_.empty() && record.OwnerUID == ownUID_ && !record.OwnerName.empty()) identity_.Name = record.OwnerName;
  if (record.AllianceConfirmed) {
    if (!record.AllianceID.empty()) identity_.AllianceID = record.AllianceID;
    if (!record.AllianceName.empty()) identity_.AllianceName = record.AllianceName;
    if (!record.AllianceAbbr.empty()) identity_.AllianceAbbr = record.AllianceAbbr;
  }
  if (out_ != nullptr) {
    // Sanitising the raw object is the dearest step of a march; only lines that are written
    // pay for it, not the duplicates and not the marches of other alliances.
    record.RawDecoded = sfs::SanitizedObject(raw);
    std::string line = ObservationJSON(record);
    line += '\n';
    out_->write(line.data(), std::streamsize(line.size()));
    out_->flush();
    if (!*out_) return base::Fail("write observation line: output stream failed");
  }
  ++count_;
  return base::Ok();
}

}  // namespace ostvald::observe

/*
 * Turns game commands into observation records and board updates. Handle is the entry: it fixes
 * the message time that later records read through MessageTime, notes the command for discovery,
 * then routes by name. Marches are filtered to the observer's alliance, which is given at
 * construction or login or learned from traffic, and then pass through Write, which drops repeats,
 * updates the identity and hands the record to the sink or the stream. The mutex is not recursive,
 * so methods copy what they need under a short lock and release it before calling another method
 * that locks.
 */
#include "observe/decoder.h"

#include <cstring>

#include "base/bytes.h"
#include "base/sha256.h"
#include "observe/board_state.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"
#include "sfs/redact.h"

namespace ostvald::observe {
namespace {

// The search stops at the first object that looks like a march, so objects nested inside one are
// not reported as marches of their own. Below an array it follows objects only; an array directly
// inside an array is not entered.
void CollectMarches(const sfs::SfsObject& obj, std::vector<const sfs::SfsObject*>& out) {
  if (obj.Has("ownerUid") || obj.Has("armyInfo") || obj.Has("_proto")) {
    out.push_back(&obj);
    return;
  }
  for (size_t i = 0; i < obj.size(); ++i) {
    const sfs::SfsValue& v = obj.ValueAt(i);
    if (const sfs::SfsObject* child = v.AsObject()) {
      CollectMarches(*child, out);
    } else if (const sfs::SfsArray* items = v.AsArray()) {
      for (const sfs::SfsValue& item : items->Items())
        if (const sfs::SfsObject* child = item.AsObject()) CollectMarches(*child, out);
    }
  }
}

}  // namespace

// The pointers refer to objects inside params and own nothing: they hold only while params lives
// and is not changed.
std::vector<const sfs::SfsObject*> CollectMarches(const sfs::SfsObject& params) {
  std::vector<const sfs::SfsObject*> out;
  CollectMarches(params, out);
  return out;
}

Decoder::Decoder(std::ostream* out, std::string own_uid, std::string alliance_id)
    : alliance_id_(LowerAscii(alliance_id)), own_uid_(std::move(own_uid)), out_(out),
      boards_(std::make_unique<BoardState>()) {
  // Copied from the members, not the arguments: own_uid has been moved from by now, and the
  // alliance id is needed in its lower-cased form.
  identity_.uid = own_uid_;
  identity_.alliance_id = alliance_id_;
}

// The cast picks the stream constructor, which leaves out_ null. The sink is set in the body
// because a delegating constructor cannot have member initialisers of its own.
Decoder::Decoder(ObservationSink* sink, std::string own_uid, std::string alliance_id)
    : Decoder(static_cast<std::ostream*>(nullptr), std::move(own_uid), std::move(alliance_id)) {
  sink_ = sink;
}

Decoder::~Decoder() { FlushDiscovery(); }

void Decoder::SetDiscoveryDir(std::string_view dir) {
  std::lock_guard lock(mu_);
  std::string trimmed(TrimSpace(dir));
  if (trimmed == discovery_dir_) return;
  // Pending changes must be written before the directory changes, or the old directory would miss
  // them. The counts in discovery_ are kept and carry on into the new directory; the sample names
  // and the "made" flag describe files of the old one and are reset.
  if (discovery_dirty_) FlushDiscoveryLocked();
  discovery_dir_ = std::move(trimmed);
  discovery_samples_.clear();
  discovery_dir_made_ = false;
}

// The uid and the alliance id are each held twice: identity_ is what callers read, own_uid_ and
// alliance_id_ are what marches are matched against. Both copies change under one lock so that no
// reader sees them apart.
void Decoder::SetLoginIdentity(const observe::Identity& id) {
  std::lock_guard lock(mu_);
  if (!id.uid.empty()) {
    identity_.uid = id.uid;
    own_uid_ = id.uid;
  }
  if (!id.server.empty()) identity_.server = id.server;
  if (!id.name.empty()) identity_.name = id.name;
  if (!id.alliance_id.empty()) {
    alliance_id_ = LowerAscii(id.alliance_id);
    identity_.alliance_id = alliance_id_;
  }
  if (!id.alliance_name.empty()) identity_.alliance_name = id.alliance_name;
  if (!id.alliance_abbr.empty()) identity_.alliance_abbr = id.alliance_abbr;
}

// Inside the class the name Identity means this method, so the type has to be written with its
// namespace.
observe::Identity Decoder::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

int64_t Decoder::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

base::Status Decoder::Handle(std::string_view command, const sfs::SfsObject& params, base::Time at) {
  message_time_ = at;
  // Runs before the routing, so commands that nothing below recognises are noted too.
  NoteDiscovery(command, params);
  if (command == "get.new.user.info" || command == "get.user.info.multi") {
    CachePlayerHq(params);
    return base::Ok();
  }
  if (command == kWorldMarchNew || command == kWorldMarchGet) return HandleWorldMarch(command, params);
  if (command == "push.world.march.del" || command == "push.world.march.return") return base::Ok();
  if (command == "push.alliance.march.create" || command == "push.alliance.march.refresh")
    return HandleRally(command, params);
  if (command == "push.alliance.march.remove") return HandleRallyRemoval(command, params);
  // The result is dropped on purpose: an unknown command is not an error.
  DispatchBoards(command, params);
  return base::Ok();
}

bool Decoder::DispatchBoards(std::string_view c, const sfs::SfsObject& p) {
  // Groups in their order; the first that knows the name takes it, even to do nothing.
  if (c == "al.rank") return IngestMemberList(p), true;
  // The comma operator runs the step first and then yields true, so each line both does the work
  // and claims the command.
  if (c == "al.battle.rank.info") return IngestVsDaily(p), true;
  if (c == "get.al.info") return IngestLeagueOpponent(p), true;
  if (c == "al.battle.all.week.vs.info") return IngestLeagueOverview(p), true;
  if (c == "get.alliance.duel.group.info") return IngestLeagueStandings(p), true;
  if (c == "push.mail" || c == "push.chat.get.system.mails") return IngestMails(p), true;
  if (c == "alliance.train.info") return IngestTrains(p), true;
  if (c == "train.list") return IngestTruckBoard(p), true;
  if (c == "train.data" || c == "push.train.data") return IngestOwnTrucks(p), true;
  if (c == "train.send") return IngestTruckSend(p), true;
  // The command is claimed whatever its type; only type 2 reaches the board.
  if (c == "rank.get") {
    if (FirstNumber(p, "type") == 2) IngestAlliancePower(p);
    return true;
  }
  if (c == "al.search") return IngestAllianceSearch(p), true;
  if (c == "alliance.challenge.new.damage.rank") return IngestSkyshark(p), true;
  if (c == "dragon.activity.info") return IngestDesertActivity(p), true;
  if (c == "dragon.battle.history") return IngestDesertBattleHistory(p), true;
  if (c == "get.dragon.battle.times") return IngestDesertTimes(p), true;
  if (c == "dragon.assign.player.info") return IngestDesertAssign(p), true;
  if (c == "dragon.operate.log" || c == "dragon.apply.battle") return true;
  if (c == "init") return IngestVirusInit(p), true;
  if (c == "get.battle.team.info") return IngestBattleTeamInfo(p), true;
  if (c == "push.batch.effect.change") return IngestVirusEffectChange(p), true;
  if (c == "push.light.house.simple.info") return IngestVirusLighthouse(p), true;
  if (c == "quarantine.act.info") return IngestCanyonActInfo(p), true;
  if (c == "quarantine.act.player.list") return IngestCanyonPlayers(p), true;
  if (c == "quarantine.battle.history.list") return IngestCanyonBattleHistory(p), true;
  if (c == "quarantine.commander.list" || c == "quarantine.operate.log.list") return true;
  return false;
}

void Decoder::CachePlayerHq(const sfs::SfsObject& params) {
  std::vector<std::pair<std::string, int64_t>> levels;
  // A lambda cannot name itself, so it is passed to itself as the first argument to recurse.
  // Unlike CollectMarches, it goes on into the children of an object that has already matched.
  auto visit = [&](auto& self, const sfs::SfsObject& obj) -> void {
    const std::string uid = FirstScalar(&obj, {"uid", "ownerUid", "gameUid"});
    const int64_t level = FirstNumber(&obj, {"mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel"});
    // The first level key that is present decides, even at zero: mainBuildingLevel 0 beside
    // baseLevel 25 gives 0, and nothing is stored. Skipping zeros keeps them from overwriting a
    // level already known.
    if (!uid.empty() && level > 0) levels.emplace_back(uid, level);
    for (size_t i = 0; i < obj.size(); ++i) {
      const sfs::SfsValue& v = obj.ValueAt(i);
      if (const sfs::SfsObject* child = v.AsObject()) {
        self(self, *child);
      } else if (const sfs::SfsArray* items = v.AsArray()) {
        for (const sfs::SfsValue& item : items->Items())
          if (const sfs::SfsObject* child = item.AsObject()) self(self, *child);
      }
    }
  };
  visit(visit, params);
  if (levels.empty()) return;
  // The walk needs no lock; only this store does. If a uid occurs twice in a message, the later
  // one in the walk wins.
  std::lock_guard lock(mu_);
  for (auto& [uid, level] : levels) player_hq_[uid] = level;
}

base::Status Decoder::HandleWorldMarch(std::string_view command, const sfs::SfsObject& params) {
  const std::vector<const sfs::SfsObject*> marches = CollectMarches(params);
  std::string alliance;
  std::string own;
  {
    std::lock_guard lock(mu_);
    alliance = alliance_id_;
    own = own_uid_;
  }
  // Without a filter the whole batch is searched for the own march first, and only then written.
  // Marches that stand before the own one are therefore kept as well.
  if (alliance.empty()) {
    // Learn the own alliance from the observer's own march.
    for (const sfs::SfsObject* m : marches) {
      auto record = DecodeMarch(command, *m);
      if (!record || own.empty() || record->owner_uid != own || record->alliance_id.empty()) continue;
      std::lock_guard lock(mu_);
      // Checked again under the lock because SetLoginIdentity may have set an alliance since the
      // copy above was taken; that one wins.
      if (alliance_id_.empty()) {
        alliance_id_ = LowerAscii(record->alliance_id);
        identity_.alliance_id = alliance_id_;
      }
      alliance = alliance_id_;
      break;
    }
    if (alliance.empty()) return base::Ok();
  }
  for (const sfs::SfsObject* m : marches) {
    auto record = DecodeMarch(command, *m);
    if (!record || record->alliance_id.empty() || !EqualFoldAscii(record->alliance_id, alliance)) continue;
    // Must be set before Write, which copies alliance details into the identity from confirmed
    // records only.
    record->alliance_confirmed = true;
    record->relationship = "same_alliance";
    // The first failed write ends the batch; the marches after it are not tried.
    if (auto s = Write(std::move(*record), *m); !s) return s;
  }
  return base::Ok();
}

base::Status Decoder::HandleRallyRemoval(std::string_view command, const sfs::SfsObject& params) {
  Observation r;
  r.timestamp = MessageTime();
  r.command = std::string(command);
  r.relationship = "same_alliance";
  r.alliance_confirmed = true;
  {
    std::lock_guard lock(mu_);
    r.alliance_id = alliance_id_;
  }
  // The team id is the one part of Write's key that differs between removals, so a second removal
  // of the same team counts as a repeat.
  r.team_uuid = ScalarString(params, "teamUuid");
  return Write(std::move(r), params);
}

base::Status Decoder::Write(Observation record, const sfs::SfsObject& raw) {
  // These fields decide what counts as new. A march m1 of owner 8001 with power 100 and HP 10 ends
  // in "m1|8001|100|10"; at HP 9 it is a new record. A change in any other field, such as the
  // name, is treated as a repeat.
  const std::string key = record.command + "|" + record.team_uuid + "|" + record.uuid + "|" + record.owner_uid + "|" +
                          std::to_string(record.power) + "|" + std::to_string(record.cur_hp);
  const auto hash = base::Sha256(base::AsBytes(key));
  RecordDigest digest;
  // Keeps the first 16 of the hash's 32 bytes. It is computed before the lock is taken, to keep
  // the locked part short.
  std::memcpy(&digest.hi, hash.data(), sizeof digest.hi);
  std::memcpy(&digest.lo, hash.data() + sizeof digest.hi, sizeof digest.lo);
  std::lock_guard lock(mu_);
  RememberRallyLeader(record);
  if (!seen_.insert(digest).second) return base::Ok();
  if (!own_uid_.empty() && record.owner_uid == own_uid_ && !record.owner_name.empty()) identity_.name = record.owner_name;
  if (record.alliance_confirmed) {
    if (!record.alliance_id.empty()) identity_.alliance_id = record.alliance_id;
    if (!record.alliance_name.empty()) identity_.alliance_name = record.alliance_name;
    if (!record.alliance_abbr.empty()) identity_.alliance_abbr = record.alliance_abbr;
  }
  // A sink takes precedence over a stream. The record is moved into it, so nothing below may read
  // the record on that path.
  if (sink_ != nullptr) {
    record.raw_decoded = sfs::SanitizedObject(raw);
    if (auto s = sink_->Take(std::move(record)); !s) return s;
  } else if (out_ != nullptr) {
    // Sanitising the raw object is the dearest step of a march; only lines that are written
    // pay for it, not the duplicates and not the marches of other alliances.
    record.raw_decoded = sfs::SanitizedObject(raw);
    std::string line = ObservationJson(record);
    line += '\n';
    out_->write(line.data(), std::streamsize(line.size()));
    out_->flush();
    // Checked after the flush, since buffered output may fail only then.
    if (!*out_) return base::Fail("write observation line: output stream failed");
  }
  // With neither sink nor stream, control comes straight here, which is how a probe counts.
  // Repeats and failed writes have returned earlier.
  ++count_;
  return base::Ok();
}

}  // namespace ostvald::observe

// Virus resistance: the observer's own values and the rally leaders' values.
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "observe/board_ingest.h"
#include "observe/board_state.h"
#include "observe/decoder.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {

namespace {

constexpr int64_t kRallyLeaderTarget = 7;
// Both join orders store this source, so an entry reads the same whichever message came first.
constexpr std::string_view kTeamInfoSource = "get.battle.team.info";

// Casting a double outside the int64_t range is undefined, so both ends are clamped first. The
// upper literal rounds to 2^63, one above INT64_MAX, hence >= and not >. NaN and the infinities
// give 0.
int64_t Truncate(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

// A decimal text ("5200.7") truncated toward zero; 0 when it does not read whole.
int64_t DecimalText(std::string_view text) {
  text = TrimSpace(text);
  // Integers are tried first because a double has only 53 bits of precision: a larger whole number
  // could lose its low digits.
  if (auto n = ParseInt64(text)) return *n;
  if (text.empty()) return 0;
  const std::string s(text);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" would pass as 12; the check on
  // end turns it into 0.
  if (end != s.c_str() + s.size()) return 0;
  return Truncate(d);
}

}  // namespace

// Takes an integer, a double or a text, and cuts fractions toward zero: 5200.7 gives 5200 both as
// a double and as a text.
int64_t EffectNumber(const sfs::SfsObject* obj, std::string_view key) {
  if (obj == nullptr) return 0;
  const sfs::SfsValue* v = obj->Get(key);
  if (v == nullptr) return 0;
  if (auto n = v->AsInt()) return *n;
  if (auto d = v->AsDouble()) return Truncate(*d);
  if (auto s = v->AsString()) return DecimalText(*s);
  return 0;
}

int64_t LabLevelFromBuildings(const sfs::SfsObject& params) {
  const sfs::SfsArray* buildings = ArrayField(&params, "building_new");
  if (buildings == nullptr) return 0;
  for (const sfs::SfsValue& v : buildings->Items()) {
    const sfs::SfsObject* b = v.AsObject();
    // The first building with the lab's id decides, even when its level reads as 0.
    if (b != nullptr && FirstNumber(*b, "bId") == kResearchLabBuildingId) return FirstNumber(*b, "lv");
  }
  return 0;
}

// Reads everything from params before taking the lock. A resistance or lab level of zero or less
// leaves the stored value alone, so a partial message does not wipe what is known.
void Decoder::IngestVirusInit(const sfs::SfsObject& params) {
  const int64_t vr = EffectNumber(ObjectField(&params, "effect"), kVirusResistanceEffect);
  const int64_t lab = LabLevelFromBuildings(params);
  const sfs::SfsObject* lighthouse = ObjectField(&params, "lighthouse");
  const int64_t bright = lighthouse != nullptr ? FirstNumber(*lighthouse, "brightnessLevel") : 0;
  const sfs::SfsObject* user = ObjectField(&params, "user");
  const std::string uid = ScalarString(user, "uid");
  const std::string name = ScalarString(user, "name");
  // Without a positive value nothing is stored, not even the uid; a lighthouse at level 0 alone
  // does not get past this.
  if (vr <= 0 && lab <= 0 && bright <= 0) return;

  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  VirusSnapshot& v = boards_->virus;
  if (!uid.empty()) {
    v.uid = uid;
    // A uid that is already known stays the decoder's own; only the board's uid follows the
    // message.
    if (own_uid_.empty()) {
      own_uid_ = uid;
      identity_.uid = uid;
    }
    if (identity_.name.empty() && !name.empty()) identity_.name = name;
  }
  if (vr > 0) v.virus_resistance = vr;
  if (lab > 0) v.lab_level = lab;
  // An existing lighthouse may set level 0.
  if (bright > 0 || lighthouse != nullptr) v.brightness_level = bright;
  v.source = "init";
  v.updated_at = now;
}

void Decoder::IngestVirusEffectChange(const sfs::SfsObject& params) {
  const int64_t vr = EffectNumber(&params, kVirusResistanceEffect);
  if (vr <= 0) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  VirusSnapshot& v = boards_->virus;
  v.virus_resistance = vr;
  v.source = "push.batch.effect.change";
  v.updated_at = now;
  // own_uid_ may still be empty, in which case the board stays without a uid.
  if (v.uid.empty()) v.uid = own_uid_;
}

void Decoder::IngestVirusLighthouse(const sfs::SfsObject& params) {
  const std::string uid = ScalarString(params, "uid");
  // FirstNumber gives 0 for a missing key as well as for a real level 0. This flag tells them
  // apart, so that level 0 can be stored.
  const bool has_level = HasKey(&params, "brightnessLevel");
  const int64_t level = FirstNumber(params, "brightnessLevel");
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // The push also describes other players' lighthouses.
  if (!uid.empty() && !own_uid_.empty() && !EqualFoldAscii(uid, own_uid_)) return;
  if (!has_level) return;
  VirusSnapshot& v = boards_->virus;
  v.brightness_level = level;
  if (!uid.empty()) {
    v.uid = uid;
  } else if (v.uid.empty()) {
    v.uid = own_uid_;
  }
  v.source = "push.light.house.simple.info";
  v.updated_at = now;
}

// One half of a join by rally: the value arrives here, the leader in RememberRallyLeader. A value
// without a known leader waits in pending_team_vr, where a newer one for the same rally overwrites
// it.
void Decoder::IngestBattleTeamInfo(const sfs::SfsObject& params) {
  const int64_t vr = EffectNumber(&params, "resistanceValue");
  const std::string team = ScalarString(params, "teamUuid");
  if (vr <= 0 || team.empty() || team == "0") return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  auto leader = boards_->team_leaders.find(team);
  if (leader != boards_->team_leaders.end() && !leader->second.uid.empty()) {
    StoreInitiatorVirus(leader->second.uid, leader->second.name, vr, team, std::string(kTeamInfoSource), now);
    return;
  }
  // The leader is not known yet: the rally's march record will bring it.
  boards_->pending_team_vr[team] = vr;
}

// The other half of the join. The leader is remembered even when no value is waiting, so that a
// later team info finds it. It touches boards_ without locking, so mu_ must already be held.
void Decoder::RememberRallyLeader(const Observation& record) {
  if (record.march_target != kRallyLeaderTarget || record.owner_uid.empty()) return;
  const std::string team(TrimSpace(record.team_uuid));
  if (team.empty() || team == "0") return;
  boards_->team_leaders[team] = TeamLeader{record.owner_uid, record.owner_name};
  auto pending = boards_->pending_team_vr.find(team);
  if (pending == boards_->pending_team_vr.end() || pending->second <= 0) return;
  // The value is copied out before erase invalidates the iterator. Erasing makes a waiting value
  // count once, not again with each further march record of the rally.
  const int64_t vr = pending->second;
  boards_->pending_team_vr.erase(pending);
  StoreInitiatorVirus(record.owner_uid, record.owner_name, vr, team, std::string(kTeamInfoSource), MessageTime());
}

// Takes no lock of its own; IngestBattleTeamInfo calls it with mu_ held.
void Decoder::StoreInitiatorVirus(const std::string& uid, const std::string& name, int64_t vr, const std::string& team,
                                  const std::string& source, base::Time at) {
  StoreInitiatorVirusInto(&boards_->initiator_virus, uid, name, vr, team, source, at);
}

// Returns a sorted copy, which stays usable after the lock is released.
std::vector<InitiatorVirusSnapshot> Decoder::InitiatorVirus() const {
  std::lock_guard lock(mu_);
  return OrderedInitiatorVirus(boards_->initiator_virus);
}

}  // namespace ostvald::observe

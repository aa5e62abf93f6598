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
constexpr std::string_view kTeamInfoSource = "get.battle.team.info";

int64_t Truncate(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

// A decimal text ("5200.7") truncated toward zero; 0 when it does not read whole.
int64_t DecimalText(std::string_view text) {
  text = trimSpace(text);
  if (auto n = parseInt64(text)) return *n;
  if (text.empty()) return 0;
  const std::string s(text);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  return Truncate(d);
}

}  // namespace

int64_t effectNumber(const sfs::SFSObject* obj, std::string_view key) {
  if (obj == nullptr) return 0;
  const sfs::SFSValue* v = obj->Get(key);
  if (v == nullptr) return 0;
  if (auto n = v->AsInt()) return *n;
  if (auto d = v->AsDouble()) return Truncate(*d);
  if (auto s = v->AsString()) return DecimalText(*s);
  return 0;
}

int64_t labLevelFromBuildings(const sfs::SFSObject& params) {
  const sfs::SFSArray* buildings = arrayField(&params, "building_new");
  if (buildings == nullptr) return 0;
  for (const sfs::SFSValue& v : buildings->Items()) {
    const sfs::SFSObject* b = v.AsObject();
    if (b != nullptr && firstNumber(*b, "bId") == kResearchLabBuildingID) return firstNumber(*b, "lv");
  }
  return 0;
}

void Decoder::ingestVirusInit(const sfs::SFSObject& params) {
  const int64_t vr = effectNumber(objectField(&params, "effect"), kVirusResistanceEffect);
  const int64_t lab = labLevelFromBuildings(params);
  const sfs::SFSObject* lighthouse = objectField(&params, "lighthouse");
  const int64_t bright = lighthouse != nullptr ? firstNumber(*lighthouse, "brightnessLevel") : 0;
  const sfs::SFSObject* user = objectField(&params, "user");
  const std::string uid = scalarString(user, "uid");
  const std::string name = scalarString(user, "name");
  if (vr <= 0 && lab <= 0 && bright <= 0) return;

  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  VirusSnapshot& v = boards_->virus;
  if (!uid.empty()) {
    v.UID = uid;
    if (ownUID_.empty()) {
      ownUID_ = uid;
      identity_.UID = uid;
    }
    if (identity_.Name.empty() && !name.empty()) identity_.Name = name;
  }
  if (vr > 0) v.VirusResistance = vr;
  if (lab > 0) v.LabLevel = lab;
  // An existing lighthouse may set level 0.
  if (bright > 0 || lighthouse != nullptr) v.BrightnessLevel = bright;
  v.Source = "init";
  v.UpdatedAt = now;
}

void Decoder::ingestVirusEffectChange(const sfs::SFSObject& params) {
  const int64_t vr = effectNumber(&params, kVirusResistanceEffect);
  if (vr <= 0) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  VirusSnapshot& v = boards_->virus;
  v.VirusResistance = vr;
  v.Source = "push.batch.effect.change";
  v.UpdatedAt = now;
  if (v.UID.empty()) v.UID = ownUID_;
}

void Decoder::ingestVirusLighthouse(const sfs::SFSObject& params) {
  const std::string uid = scalarString(params, "uid");
  const bool has_level = hasKey(&params, "brightnessLevel");
  const int64_t level = firstNumber(params, "brightnessLevel");
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  // The push also describes other players' lighthouses.
  if (!uid.empty() && !ownUID_.empty() && !equalFoldASCII(uid, ownUID_)) return;
  if (!has_level) return;
  VirusSnapshot& v = boards_->virus;
  v.BrightnessLevel = level;
  if (!uid.empty()) {
    v.UID = uid;
  } else if (v.UID.empty()) {
    v.UID = ownUID_;
  }
  v.Source = "push.light.house.simple.info";
  v.UpdatedAt = now;
}

void Decoder::ingestBattleTeamInfo(const sfs::SFSObject& params) {
  const int64_t vr = effectNumber(&params, "resistanceValue");
  const std::string team = scalarString(params, "teamUuid");
  if (vr <= 0 || team.empty() || team == "0") return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  auto leader = boards_->teamLeaders.find(team);
  if (leader != boards_->teamLeaders.end() && !leader->second.UID.empty()) {
    storeInitiatorVirus(leader->second.UID, leader->second.Name, vr, team, std::string(kTeamInfoSource), now);
    return;
  }
  // The leader is not known yet: the rally's march record will bring it.
  boards_->pendingTeamVR[team] = vr;
}

void Decoder::rememberRallyLeader(const Observation& record) {
  if (record.MarchTarget != kRallyLeaderTarget || record.OwnerUID.empty()) return;
  const std::string team(trimSpace(record.TeamUUID));
  if (team.empty() || team == "0") return;
  boards_->teamLeaders[team] = teamLeader{record.OwnerUID, record.OwnerName};
  auto pending = boards_->pendingTeamVR.find(team);
  if (pending == boards_->pendingTeamVR.end() || pending->second <= 0) return;
  const int64_t vr = pending->second;
  boards_->pendingTeamVR.erase(pending);
  storeInitiatorVirus(record.OwnerUID, record.OwnerName, vr, team, std::string(kTeamInfoSource), base::Now());
}

void Decoder::storeInitiatorVirus(const std::string& uid, const std::string& name, int64_t vr, const std::string& team,
                                  const std::string& source, base::Time at) {
  storeInitiatorVirusInto(&boards_->initiatorVirus, uid, name, vr, team, source, at);
}

VirusSnapshot Decoder::Virus() const {
  std::lock_guard lock(mu_);
  return boards_->virus;
}

std::vector<InitiatorVirusSnapshot> Decoder::InitiatorVirus() const {
  std::lock_guard lock(mu_);
  return orderedInitiatorVirus(boards_->initiatorVirus);
}

}  // namespace ostvald::observe

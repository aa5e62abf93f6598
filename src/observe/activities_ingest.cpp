// The canyon and desert event screens. The act-info and activity replies overwrite many
// fields of one snapshot and hold the lock while they read; the list replies build first.
#include <mutex>

#include "observe/board_ingest.h"
#include "observe/board_state.h"
#include "observe/decoder.h"
#include "observe/game_calendar.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {

namespace {

base::Time ServerTime(const sfs::SFSObject* obj, std::string_view key) { return millisTime(firstNumber(obj, {key})); }

// The integer elements of an SFS array, in order; other elements are skipped.
std::vector<int64_t> IntElements(const sfs::SFSArray* list) {
  std::vector<int64_t> out;
  if (list == nullptr) return out;
  for (const sfs::SFSValue& v : list->Items()) {
    switch (v.type()) {
      case sfs::SFSType::kByte:
      case sfs::SFSType::kShort:
      case sfs::SFSType::kInt:
      case sfs::SFSType::kLong:
        out.push_back(v.AsInt().value_or(0));
        break;
      default:
        break;
    }
  }
  return out;
}

template <typename Participant>
void ReadParticipant(const sfs::SFSObject& u, Participant* p) {
  p->UID = scalarString(u, "uid");
  p->Name = scalarString(u, "name");
  p->ServerID = firstNumber(u, "serverId");
  p->Apply = firstNumber(u, "apply");
  p->Group = firstNumber(u, "group");
  p->State = firstNumber(u, "state");
  p->Level = firstNumber(u, "lv");
  p->Power = firstNumber(u, "power");
  p->HeroPower = firstNumber(u, "heroPower");
  p->ChooseTimeList = IntElements(arrayField(&u, "chooseTimeList"));
}

}  // namespace

void Decoder::ingestCanyonActInfo(const sfs::SFSObject& params) {
  std::lock_guard lock(mu_);
  CanyonSnapshot& c = boards_->canyon;
  c.ConfigID = firstNumber(params, "battleFieldConfigId");
  c.Season = firstNumber(params, "season");
  c.Stage = firstNumber(params, "stage");
  c.ActID = firstNumber(params, "actId");
  c.StageEndAt = ServerTime(&params, "stageEndTime");

  if (const sfs::SFSArray* times = arrayField(&params, "battleTimes")) {
    c.Slots.clear();
    forEachObject(times, [&c](const sfs::SFSObject& t) {
      c.Slots.push_back({firstNumber(t, "battlePeriod"), ServerTime(&t, "startTime"), ServerTime(&t, "endTime"),
                         ServerTime(&t, "readyTime")});
    });
  }

  if (const sfs::SFSArray* group = arrayField(&params, "group")) {
    c.Matchups.clear();
    forEachObject(group, [&c](const sfs::SFSObject& g) {
      CanyonMatchup m;
      m.BattlePeriod = firstNumber(g, "battlePeriod");
      m.LastBattlePeriod = firstNumber(g, "lastBattlePeriod");
      m.BattleServerID = firstNumber(g, "battleServerId");
      m.BattleWorldID = firstNumber(g, "battleWorldId");
      m.SelfAssigned = firstNumber(g, "selfAssigned") == 1;
      m.State = firstNumber(g, "state");
      forEachObject(arrayField(&g, "roleInfo"), [&m](const sfs::SFSObject& r) {
        m.Roles.push_back({scalarString(r, "abbr"), scalarString(r, "allianceId"), scalarString(r, "allianceName"),
                           scalarString(r, "icon"), firstNumber(r, "serverId"), firstNumber(r, "side")});
      });
      c.Matchups.push_back(std::move(m));
    });
    if (c.Matchups.size() >= 1) applyCanyonTeam(c.Matchups[0], c.Slots, &c.TeamAPeriod, &c.TeamAOpenAt);
    if (c.Matchups.size() >= 2) applyCanyonTeam(c.Matchups[1], c.Slots, &c.TeamBPeriod, &c.TeamBOpenAt);
  }

  // The battle day is fixed by the first reply that knows it.
  if (c.BattleDay.empty()) {
    if (!c.TeamAOpenAt.IsZero()) {
      c.BattleDay = BattleDay(c.TeamAOpenAt);
    } else if (!c.Slots.empty() && !c.Slots[0].StartAt.IsZero()) {
      c.BattleDay = BattleDay(c.Slots[0].StartAt);
    }
  }
  c.UpdatedAt = base::Now();
}

void Decoder::ingestCanyonPlayers(const sfs::SFSObject& params) {
  const sfs::SFSArray* users = arrayField(&params, "users");
  if (users == nullptr) return;
  std::vector<CanyonParticipant> list;
  forEachObject(users, [&list](const sfs::SFSObject& u) {
    CanyonParticipant p;
    ReadParticipant(u, &p);
    if (!p.UID.empty()) list.push_back(std::move(p));
  });
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  // The sign-up list is replaced whole, also by an empty one: nobody is signed up.
  boards_->canyon.Participants = std::move(list);
  boards_->canyon.UpdatedAt = now;
}

void Decoder::ingestDesertActivity(const sfs::SFSObject& params) {
  std::lock_guard lock(mu_);
  DesertSnapshot& d = boards_->desert;
  d.ConfigID = firstNumber(params, "battleFieldConfigId");
  d.Season = firstNumber(params, "season");
  d.StopSignUpAt = ServerTime(&params, "stopSignUpTime");
  d.HadTeam2 = firstNumber(params, "hadTeam2") == 1;
  auto read_team = [&params](std::string_view key, int64_t* period, base::Time* open_at) {
    const sfs::SFSObject* group = objectField(&params, key);
    if (group == nullptr) return;
    *period = firstNumber(*group, "battlePeriod");
    if (const sfs::SFSObject* time_info = objectField(group, "timeInfo"))
      *open_at = ServerTime(time_info, "battleOpenTime");
  };
  read_team("group1", &d.TeamAPeriod, &d.TeamAOpenAt);
  read_team("group2", &d.TeamBPeriod, &d.TeamBOpenAt);
  if (!d.TeamAOpenAt.IsZero()) d.BattleDay = BattleDay(d.TeamAOpenAt);
  d.UpdatedAt = base::Now();
}

void Decoder::ingestDesertTimes(const sfs::SFSObject& params) {
  const sfs::SFSArray* times = arrayField(&params, "battleTimes");
  if (times == nullptr) return;
  std::vector<DesertTimeSlot> slots;
  forEachObject(times, [&slots](const sfs::SFSObject& t) {
    slots.push_back({firstNumber(t, "battlePeriod"), ServerTime(&t, "startTime"), ServerTime(&t, "endTime")});
  });
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  DesertSnapshot& d = boards_->desert;
  d.Slots = std::move(slots);
  if (d.BattleDay.empty() && !d.Slots.empty() && !d.Slots[0].StartAt.IsZero()) d.BattleDay = BattleDay(d.Slots[0].StartAt);
  d.UpdatedAt = now;
}

void Decoder::ingestDesertAssign(const sfs::SFSObject& params) {
  const sfs::SFSArray* users = arrayField(&params, "users");
  if (users == nullptr) return;
  std::vector<DesertParticipant> list;
  forEachObject(users, [&list](const sfs::SFSObject& u) {
    DesertParticipant p;
    ReadParticipant(u, &p);
    if (p.UID.empty()) return;
    const sfs::SFSValue* commander = u.Get("commander");
    p.Commander = commander != nullptr && commander->type() == sfs::SFSType::kBool && commander->AsBool().value_or(false);
    p.ArmyPower = firstNumber(u, "armyPower");
    list.push_back(std::move(p));
  });
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->desert.Participants = std::move(list);
  boards_->desert.UpdatedAt = now;
}

CanyonSnapshot Decoder::Canyon() const {
  std::lock_guard lock(mu_);
  return boards_->canyon;
}

DesertSnapshot Decoder::Desert() const {
  std::lock_guard lock(mu_);
  return boards_->desert;
}

}  // namespace ostvald::observe

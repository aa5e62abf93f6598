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

base::Time ServerTime(const sfs::SfsObject* obj, std::string_view key) { return MillisTime(FirstNumber(obj, {key})); }

// The integer elements of an SFS array, in order; other elements are skipped.
std::vector<int64_t> IntElements(const sfs::SfsArray* list) {
  // A list of 3, "x", 5 gives 3, 5, so an index in the result need not be the index in the reply.
  // A null list gives an empty result.
  std::vector<int64_t> out;
  if (list == nullptr) return out;
  for (const sfs::SfsValue& v : list->Items()) {
    switch (v.type()) {
      case sfs::SfsType::kByte:
      case sfs::SfsType::kShort:
      case sfs::SfsType::kInt:
      case sfs::SfsType::kLong:
        out.push_back(v.AsInt().value_or(0));
        break;
      default:
        break;
    }
  }
  return out;
}

// Works for both participant types through their shared member names. Members that only one type
// has are left alone, so the desert caller reads them after this call.
template <typename Participant>
void ReadParticipant(const sfs::SfsObject& u, Participant* p) {
  p->uid = ScalarString(u, "uid");
  p->name = ScalarString(u, "name");
  p->server_id = FirstNumber(u, "serverId");
  p->apply = FirstNumber(u, "apply");
  p->group = FirstNumber(u, "group");
  p->state = FirstNumber(u, "state");
  p->level = FirstNumber(u, "lv");
  p->power = FirstNumber(u, "power");
  p->hero_power = FirstNumber(u, "heroPower");
  p->choose_time_list = IntElements(ArrayField(&u, "chooseTimeList"));
}

}  // namespace

// The order of the steps matters: slots first, as ApplyCanyonTeam looks the periods up in them,
// then the matchups, and last the battle day, which uses the open time they yield.
void Decoder::IngestCanyonActInfo(const sfs::SfsObject& params) {
  // Held to the end because the lists are cleared and refilled in place; another holder of mu_
  // must not see them half filled.
  std::lock_guard lock(mu_);
  CanyonSnapshot& c = boards_->canyon;
  c.config_id = FirstNumber(params, "battleFieldConfigId");
  c.season = FirstNumber(params, "season");
  c.stage = FirstNumber(params, "stage");
  c.act_id = FirstNumber(params, "actId");
  c.stage_end_at = ServerTime(&params, "stageEndTime");

  // A reply without battleTimes keeps the earlier slots, and the matchups below are then matched
  // against those.
  if (const sfs::SfsArray* times = ArrayField(&params, "battleTimes")) {
    c.slots.clear();
    ForEachObject(times, [&c](const sfs::SfsObject& t) {
      c.slots.push_back({FirstNumber(t, "battlePeriod"), ServerTime(&t, "startTime"), ServerTime(&t, "endTime"),
                         ServerTime(&t, "readyTime")});
    });
  }

  if (const sfs::SfsArray* group = ArrayField(&params, "group")) {
    c.matchups.clear();
    ForEachObject(group, [&c](const sfs::SfsObject& g) {
      CanyonMatchup m;
      m.battle_period = FirstNumber(g, "battlePeriod");
      m.last_battle_period = FirstNumber(g, "lastBattlePeriod");
      m.battle_server_id = FirstNumber(g, "battleServerId");
      m.battle_world_id = FirstNumber(g, "battleWorldId");
      m.self_assigned = FirstNumber(g, "selfAssigned") == 1;
      m.state = FirstNumber(g, "state");
      ForEachObject(ArrayField(&g, "roleInfo"), [&m](const sfs::SfsObject& r) {
        m.roles.push_back({ScalarString(r, "abbr"), ScalarString(r, "allianceId"), ScalarString(r, "allianceName"),
                           ScalarString(r, "icon"), FirstNumber(r, "serverId"), FirstNumber(r, "side")});
      });
      c.matchups.push_back(std::move(m));
    });
    // The place in the list decides the team. With slots for periods 1 and 2 and a first matchup
    // of period 2, team A gets period 2 and the second slot's start. With a single matchup, team B
    // keeps its earlier values.
    if (c.matchups.size() >= 1) ApplyCanyonTeam(c.matchups[0], c.slots, &c.team_a_period, &c.team_a_open_at);
    if (c.matchups.size() >= 2) ApplyCanyonTeam(c.matchups[1], c.slots, &c.team_b_period, &c.team_b_open_at);
  }

  // The battle day is fixed by the first reply that knows it.
  if (c.battle_day.empty()) {
    // With neither a team A open time nor a first slot start, the day stays empty for a later
    // reply to fill.
    if (!c.team_a_open_at.IsZero()) {
      c.battle_day = BattleDay(c.team_a_open_at);
    } else if (!c.slots.empty() && !c.slots[0].start_at.IsZero()) {
      c.battle_day = BattleDay(c.slots[0].start_at);
    }
  }
  c.updated_at = MessageTime();
}

void Decoder::IngestCanyonPlayers(const sfs::SfsObject& params) {
  const sfs::SfsArray* users = ArrayField(&params, "users");
  // A missing list is not an empty one: the stored sign-ups and their stamp stay as they were.
  if (users == nullptr) return;
  std::vector<CanyonParticipant> list;
  ForEachObject(users, [&list](const sfs::SfsObject& u) {
    CanyonParticipant p;
    ReadParticipant(u, &p);
    if (!p.uid.empty()) list.push_back(std::move(p));
  });
  // The list and the stamp are ready before the lock is taken, so mu_ covers only the two
  // assignments.
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // The sign-up list is replaced whole, also by an empty one: nobody is signed up.
  boards_->canyon.participants = std::move(list);
  boards_->canyon.updated_at = now;
}

// The teams bring their own open times, so no slots are searched and this reply can come before or
// after the one with the times.
void Decoder::IngestDesertActivity(const sfs::SfsObject& params) {
  std::lock_guard lock(mu_);
  DesertSnapshot& d = boards_->desert;
  d.config_id = FirstNumber(params, "battleFieldConfigId");
  d.season = FirstNumber(params, "season");
  d.stop_sign_up_at = ServerTime(&params, "stopSignUpTime");
  d.had_team2 = FirstNumber(params, "hadTeam2") == 1;
  // Without the group object the team keeps both values; with a group but no timeInfo the period
  // changes and the open time stays.
  auto read_team = [&params](std::string_view key, int64_t* period, base::Time* open_at) {
    const sfs::SfsObject* group = ObjectField(&params, key);
    if (group == nullptr) return;
    *period = FirstNumber(*group, "battlePeriod");
    if (const sfs::SfsObject* time_info = ObjectField(group, "timeInfo"))
      *open_at = ServerTime(time_info, "battleOpenTime");
  };
  read_team("group1", &d.team_a_period, &d.team_a_open_at);
  read_team("group2", &d.team_b_period, &d.team_b_open_at);
  // Unlike the canyon's, this day is replaced by each reply that leaves team A with an open time,
  // even if a slot had set it before.
  if (!d.team_a_open_at.IsZero()) d.battle_day = BattleDay(d.team_a_open_at);
  d.updated_at = MessageTime();
}

void Decoder::IngestDesertTimes(const sfs::SfsObject& params) {
  const sfs::SfsArray* times = ArrayField(&params, "battleTimes");
  if (times == nullptr) return;
  std::vector<DesertTimeSlot> slots;
  ForEachObject(times, [&slots](const sfs::SfsObject& t) {
    slots.push_back({FirstNumber(t, "battlePeriod"), ServerTime(&t, "startTime"), ServerTime(&t, "endTime")});
  });
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  DesertSnapshot& d = boards_->desert;
  d.slots = std::move(slots);
  // Fills only an empty day, so one taken from team A's open time stands. The test for empty slots
  // must come before slots[0].
  if (d.battle_day.empty() && !d.slots.empty() && !d.slots[0].start_at.IsZero()) d.battle_day = BattleDay(d.slots[0].start_at);
  d.updated_at = now;
}

void Decoder::IngestDesertAssign(const sfs::SfsObject& params) {
  const sfs::SfsArray* users = ArrayField(&params, "users");
  if (users == nullptr) return;
  std::vector<DesertParticipant> list;
  ForEachObject(users, [&list](const sfs::SfsObject& u) {
    DesertParticipant p;
    ReadParticipant(u, &p);
    // Leaves the lambda for this user only; the remaining users are still read.
    if (p.uid.empty()) return;
    const sfs::SfsValue* commander = u.Get("commander");
    // Only an SFS bool that is true counts: a number 1 gives false here, while hadTeam2 is read as
    // a number and compared with 1.
    p.commander = commander != nullptr && commander->type() == sfs::SfsType::kBool && commander->AsBool().value_or(false);
    p.army_power = FirstNumber(u, "armyPower");
    list.push_back(std::move(p));
  });
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // Replaced whole, so an empty users list clears the assigned players.
  boards_->desert.participants = std::move(list);
  boards_->desert.updated_at = now;
}

}  // namespace ostvald::observe

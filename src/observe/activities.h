// The two recurring alliance battle events: the canyon (schedule, matchups and signed-up
// players) and the desert (schedule, task-force times and assigned players). Times are
// always written, the zero time when never set, also under keys that otherwise omit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"

namespace ostvald::observe {

// IngestCanyonActInfo fills this by position from a braced list, so reordering the time members
// would swap times without a compile error.
struct CanyonTimeSlot {
  // Ties a slot to a matchup: ApplyCanyonTeam compares it with battle_period.
  int64_t period = 0;
  base::Time start_at;
  base::Time end_at;
  base::Time ready_at;  // always written
  bool operator==(const CanyonTimeSlot&) const = default;
};

// The unnamed pointer is only a tag that picks the overload by type; its value is never read. Each
// entry ties a JSON key to a member, so a member added to the struct must be added here too:
// operator== picks it up by itself, this list does not.
constexpr auto BoardFields(const CanyonTimeSlot*) {
  using namespace boardjson;
  using R = CanyonTimeSlot;
  return std::tuple{Always("period", &R::period), Always("startAt", &R::start_at), Always("endAt", &R::end_at),
      Always("readyAt", &R::ready_at)};
}

// Also filled by position: four strings, then two numbers. Two swapped strings would still
// compile.
struct CanyonRole {
  std::string abbr;
  std::string alliance_id;
  std::string alliance_name;
  std::string icon;  // omit
  int64_t server_id = 0;
  int64_t side = 0;
  bool operator==(const CanyonRole&) const = default;
};

constexpr auto BoardFields(const CanyonRole*) {
  using namespace boardjson;
  using R = CanyonRole;
  return std::tuple{Always("abbr", &R::abbr), Always("allianceId", &R::alliance_id), Always("allianceName", &R::alliance_name),
      Omit("icon", &R::icon), Always("serverId", &R::server_id), Always("side", &R::side)};
}

// One entry of the act-info reply's group list. Its place there matters: the first sets team A's
// period and open time, the second team B's.
struct CanyonMatchup {
  int64_t battle_period = 0;
  int64_t last_battle_period = 0;  // omit
  int64_t battle_server_id = 0;    // omit
  int64_t battle_world_id = 0;     // omit
  // True only when the reply's number is exactly 1; 0 or 2 gives false.
  bool self_assigned = false;
  int64_t state = 0;              // omit
  std::vector<CanyonRole> roles;  // omit
  bool operator==(const CanyonMatchup&) const = default;
};

// Only battlePeriod and selfAssigned are Always entries, so a matchup with period 0 that is not
// self-assigned still shows both keys.
constexpr auto BoardFields(const CanyonMatchup*) {
  using namespace boardjson;
  using R = CanyonMatchup;
  return std::tuple{Always("battlePeriod", &R::battle_period), Omit("lastBattlePeriod", &R::last_battle_period),
      Omit("battleServerId", &R::battle_server_id), Omit("battleWorldId", &R::battle_world_id),
      Always("selfAssigned", &R::self_assigned), Omit("state", &R::state), Omit("roles", &R::roles)};
}

// Shares the names of its members with DesertParticipant, because the ReadParticipant template
// fills either type. Rename a member in both or the template stops compiling.
struct CanyonParticipant {
  // Not empty in a list built by IngestCanyonPlayers, which drops users without one.
  std::string uid;
  std::string name;
  int64_t server_id = 0;
  int64_t apply = 0;
  int64_t group = 0;
  int64_t state = 0;
  std::vector<int64_t> choose_time_list;  // omit
  int64_t level = 0;                    // omit
  int64_t power = 0;                    // omit
  int64_t hero_power = 0;                // omit
  bool operator==(const CanyonParticipant&) const = default;
};

constexpr auto BoardFields(const CanyonParticipant*) {
  using namespace boardjson;
  using R = CanyonParticipant;
  return std::tuple{Always("uid", &R::uid), Always("name", &R::name), Always("serverId", &R::server_id),
      Always("apply", &R::apply), Always("group", &R::group), Always("state", &R::state),
      Omit("chooseTimeList", &R::choose_time_list), Omit("level", &R::level), Omit("power", &R::power),
      Omit("heroPower", &R::hero_power)};
}

// Two replies build this up: the act info writes everything but the participants, the player list
// only those, and both set updated_at. The defaulted equality includes updated_at, so snapshots
// that differ only in that stamp are unequal.
struct CanyonSnapshot {
  int64_t config_id = 0;
  // Kept once set: a later act-info reply does not move it, even when team A's open time changes.
  std::string battle_day;  // YYYY-MM-DD in Eastern time
  int64_t season = 0;
  int64_t stage = 0;
  int64_t act_id = 0;
  base::Time stage_end_at;
  // Copied from the matchup even when no slot has that period, so a new period can stand beside an
  // unchanged open time.
  int64_t team_a_period = 0;
  int64_t team_b_period = 0;
  base::Time team_a_open_at;
  base::Time team_b_open_at;
  std::vector<CanyonMatchup> matchups;          // omit
  std::vector<CanyonTimeSlot> slots;            // omit
  std::vector<CanyonParticipant> participants;  // omit
  base::Time updated_at;
  bool operator==(const CanyonSnapshot&) const = default;
};

constexpr auto BoardFields(const CanyonSnapshot*) {
  using namespace boardjson;
  using R = CanyonSnapshot;
  return std::tuple{Always("configId", &R::config_id), Always("battleDay", &R::battle_day), Always("season", &R::season),
      Always("stage", &R::stage), Always("actId", &R::act_id), Always("stageEndAt", &R::stage_end_at),
      Always("teamAPeriod", &R::team_a_period), Always("teamBPeriod", &R::team_b_period),
      Always("teamAOpenAt", &R::team_a_open_at), Always("teamBOpenAt", &R::team_b_open_at),
      Omit("matchups", &R::matchups), Omit("slots", &R::slots), Omit("participants", &R::participants),
      Always("updatedAt", &R::updated_at)};
}

// Whether a canyon snapshot holds anything worth storing: a config, a slot, a matchup or a
// participant.
inline bool Carries(const CanyonSnapshot& s) {
  // Any one of the four is enough: config 0 with one slot counts, while a snapshot with only a
  // season, a battle day and updated_at does not.
  return s.config_id != 0 || !s.participants.empty() || !s.slots.empty() || !s.matchups.empty();
}

// Filled by position like CanyonTimeSlot. The slots do not set the teams' open times here; the
// first slot's start only helps to find the battle day.
struct DesertTimeSlot {
  int64_t period = 0;
  base::Time start_at;
  base::Time end_at;
  bool operator==(const DesertTimeSlot&) const = default;
};

constexpr auto BoardFields(const DesertTimeSlot*) {
  using namespace boardjson;
  using R = DesertTimeSlot;
  return std::tuple{Always("period", &R::period), Always("startAt", &R::start_at), Always("endAt", &R::end_at)};
}

// Adds commander and army_power to the members shared with CanyonParticipant; IngestDesertAssign
// reads these two itself.
struct DesertParticipant {
  std::string uid;
  std::string name;
  int64_t server_id = 0;
  int64_t apply = 0;
  int64_t group = 0;
  int64_t state = 0;
  std::vector<int64_t> choose_time_list;  // omit
  bool commander = false;               // omit
  int64_t level = 0;                    // omit
  int64_t power = 0;                    // omit
  int64_t army_power = 0;                // omit
  int64_t hero_power = 0;                // omit
  bool operator==(const DesertParticipant&) const = default;
};

constexpr auto BoardFields(const DesertParticipant*) {
  using namespace boardjson;
  using R = DesertParticipant;
  return std::tuple{Always("uid", &R::uid), Always("name", &R::name), Always("serverId", &R::server_id),
      Always("apply", &R::apply), Always("group", &R::group), Always("state", &R::state),
      Omit("chooseTimeList", &R::choose_time_list), Omit("commander", &R::commander), Omit("level", &R::level),
      Omit("power", &R::power), Omit("armyPower", &R::army_power), Omit("heroPower", &R::hero_power)};
}

// Three replies write this: the activity reply sets the config and teams, the times reply the
// slots, the assign reply the participants. Each sets updated_at, which therefore does not tell
// which part is fresh.
struct DesertSnapshot {
  int64_t config_id = 0;
  // Follows team A's open time when that is known; the first slot's start fills it only while it
  // is empty.
  std::string battle_day;
  int64_t season = 0;
  base::Time stop_sign_up_at;
  int64_t team_a_period = 0;
  int64_t team_b_period = 0;
  base::Time team_a_open_at;
  base::Time team_b_open_at;
  bool had_team2 = false;
  std::vector<DesertTimeSlot> slots;            // omit
  std::vector<DesertParticipant> participants;  // omit
  base::Time updated_at;
  bool operator==(const DesertSnapshot&) const = default;
};

// hadTeam2 is an Always entry, so false is written out too, whereas a participant's commander is
// an Omit entry.
constexpr auto BoardFields(const DesertSnapshot*) {
  using namespace boardjson;
  using R = DesertSnapshot;
  return std::tuple{Always("configId", &R::config_id), Always("battleDay", &R::battle_day), Always("season", &R::season),
      Always("stopSignUpAt", &R::stop_sign_up_at), Always("teamAPeriod", &R::team_a_period),
      Always("teamBPeriod", &R::team_b_period), Always("teamAOpenAt", &R::team_a_open_at),
      Always("teamBOpenAt", &R::team_b_open_at), Always("hadTeam2", &R::had_team2), Omit("slots", &R::slots),
      Omit("participants", &R::participants), Always("updatedAt", &R::updated_at)};
}

// Whether a desert snapshot holds anything worth storing: a config, a slot or a participant.
inline bool Carries(const DesertSnapshot& s) {
  // Team periods and open times alone do not count: with config 0 and both lists empty the answer
  // is false.
  return s.config_id != 0 || !s.participants.empty() || !s.slots.empty();
}

// Sets a team's period and open time from a canyon matchup: the open time is the start of
// the first slot with that period, unchanged when no slot has it.
void ApplyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at);

}  // namespace ostvald::observe

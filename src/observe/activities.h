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

struct CanyonTimeSlot {
  int64_t period = 0;
  base::Time start_at;
  base::Time end_at;
  base::Time ready_at;  // always written
  bool operator==(const CanyonTimeSlot&) const = default;
};

struct CanyonRole {
  std::string abbr;
  std::string alliance_id;
  std::string alliance_name;
  std::string icon;  // omit
  int64_t server_id = 0;
  int64_t side = 0;
  bool operator==(const CanyonRole&) const = default;
};

struct CanyonMatchup {
  int64_t battle_period = 0;
  int64_t last_battle_period = 0;  // omit
  int64_t battle_server_id = 0;    // omit
  int64_t battle_world_id = 0;     // omit
  bool self_assigned = false;
  int64_t state = 0;              // omit
  std::vector<CanyonRole> roles;  // omit
  bool operator==(const CanyonMatchup&) const = default;
};

struct CanyonParticipant {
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

struct CanyonSnapshot {
  int64_t config_id = 0;
  std::string battle_day;  // YYYY-MM-DD in Eastern time
  int64_t season = 0;
  int64_t stage = 0;
  int64_t act_id = 0;
  base::Time stage_end_at;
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

struct DesertTimeSlot {
  int64_t period = 0;
  base::Time start_at;
  base::Time end_at;
  bool operator==(const DesertTimeSlot&) const = default;
};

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

struct DesertSnapshot {
  int64_t config_id = 0;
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

void WriteJSON(base::JsonWriter& w, const CanyonTimeSlot& v);
void WriteJSON(base::JsonWriter& w, const CanyonRole& v);
void WriteJSON(base::JsonWriter& w, const CanyonMatchup& v);
void WriteJSON(base::JsonWriter& w, const CanyonParticipant& v);
void WriteJSON(base::JsonWriter& w, const CanyonSnapshot& v);
void WriteJSON(base::JsonWriter& w, const DesertTimeSlot& v);
void WriteJSON(base::JsonWriter& w, const DesertParticipant& v);
void WriteJSON(base::JsonWriter& w, const DesertSnapshot& v);

void ReadJSON(const base::Json& j, CanyonTimeSlot* v);
void ReadJSON(const base::Json& j, CanyonRole* v);
void ReadJSON(const base::Json& j, CanyonMatchup* v);
void ReadJSON(const base::Json& j, CanyonParticipant* v);
void ReadJSON(const base::Json& j, CanyonSnapshot* v);
void ReadJSON(const base::Json& j, DesertTimeSlot* v);
void ReadJSON(const base::Json& j, DesertParticipant* v);
void ReadJSON(const base::Json& j, DesertSnapshot* v);

// Sets a team's period and open time from a canyon matchup: the open time is the start of
// the first slot with that period, unchanged when no slot has it.
void ApplyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at);

}  // namespace ostvald::observe

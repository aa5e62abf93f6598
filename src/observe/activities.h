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
  int64_t Period = 0;
  base::Time StartAt;
  base::Time EndAt;
  base::Time ReadyAt;  // always written
  bool operator==(const CanyonTimeSlot&) const = default;
};

struct CanyonRole {
  std::string Abbr;
  std::string AllianceID;
  std::string AllianceName;
  std::string Icon;  // omit
  int64_t ServerID = 0;
  int64_t Side = 0;
  bool operator==(const CanyonRole&) const = default;
};

struct CanyonMatchup {
  int64_t BattlePeriod = 0;
  int64_t LastBattlePeriod = 0;  // omit
  int64_t BattleServerID = 0;    // omit
  int64_t BattleWorldID = 0;     // omit
  bool SelfAssigned = false;
  int64_t State = 0;              // omit
  std::vector<CanyonRole> Roles;  // omit
  bool operator==(const CanyonMatchup&) const = default;
};

struct CanyonParticipant {
  std::string UID;
  std::string Name;
  int64_t ServerID = 0;
  int64_t Apply = 0;
  int64_t Group = 0;
  int64_t State = 0;
  std::vector<int64_t> ChooseTimeList;  // omit
  int64_t Level = 0;                    // omit
  int64_t Power = 0;                    // omit
  int64_t HeroPower = 0;                // omit
  bool operator==(const CanyonParticipant&) const = default;
};

struct CanyonSnapshot {
  int64_t ConfigID = 0;
  std::string BattleDay;  // YYYY-MM-DD in Eastern time
  int64_t Season = 0;
  int64_t Stage = 0;
  int64_t ActID = 0;
  base::Time StageEndAt;
  int64_t TeamAPeriod = 0;
  int64_t TeamBPeriod = 0;
  base::Time TeamAOpenAt;
  base::Time TeamBOpenAt;
  std::vector<CanyonMatchup> Matchups;          // omit
  std::vector<CanyonTimeSlot> Slots;            // omit
  std::vector<CanyonParticipant> Participants;  // omit
  base::Time UpdatedAt;
  bool operator==(const CanyonSnapshot&) const = default;
};

struct DesertTimeSlot {
  int64_t Period = 0;
  base::Time StartAt;
  base::Time EndAt;
  bool operator==(const DesertTimeSlot&) const = default;
};

struct DesertParticipant {
  std::string UID;
  std::string Name;
  int64_t ServerID = 0;
  int64_t Apply = 0;
  int64_t Group = 0;
  int64_t State = 0;
  std::vector<int64_t> ChooseTimeList;  // omit
  bool Commander = false;               // omit
  int64_t Level = 0;                    // omit
  int64_t Power = 0;                    // omit
  int64_t ArmyPower = 0;                // omit
  int64_t HeroPower = 0;                // omit
  bool operator==(const DesertParticipant&) const = default;
};

struct DesertSnapshot {
  int64_t ConfigID = 0;
  std::string BattleDay;
  int64_t Season = 0;
  base::Time StopSignUpAt;
  int64_t TeamAPeriod = 0;
  int64_t TeamBPeriod = 0;
  base::Time TeamAOpenAt;
  base::Time TeamBOpenAt;
  bool HadTeam2 = false;
  std::vector<DesertTimeSlot> Slots;            // omit
  std::vector<DesertParticipant> Participants;  // omit
  base::Time UpdatedAt;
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
void applyCanyonTeam(const CanyonMatchup& matchup, const std::vector<CanyonTimeSlot>& slots, int64_t* period,
                     base::Time* open_at);

}  // namespace ostvald::observe

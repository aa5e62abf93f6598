// The weekly alliance duel league (pairings, group standings, the last opponent looked
// at), the alliance train (owner and VIP guest) and the escort trucks (the truck board and
// the observer's own trucks with the daily counters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"

namespace ostvald::observe {

struct LeagueSide {
  std::string Abbr;
  std::string Name;      // omit
  int64_t ServerID = 0;  // omit
  int64_t Score = 0;     // omit
  int64_t DaysWon = 0;   // omit
  int64_t WinScore = 0;  // omit
  bool operator==(const LeagueSide&) const = default;
};

struct LeagueWeek {
  int64_t Week = 0;
  std::vector<std::vector<LeagueSide>> Pairings;
  base::Time UpdatedAt;
  bool operator==(const LeagueWeek&) const = default;
};

struct LeagueStanding {
  std::string Abbr;
  std::string Name;                  // omit
  int64_t ServerID = 0;              // omit
  int64_t Position = 0;              // omit
  std::vector<std::string> Results;  // omit; "W", "L" or ""
  bool operator==(const LeagueStanding&) const = default;
};

struct LeagueStandingsSnapshot {
  std::string Group;  // omit
  std::vector<LeagueStanding> Rows;
  base::Time UpdatedAt;
  bool operator==(const LeagueStandingsSnapshot&) const = default;
};

struct LeagueOpponent {
  std::string Abbr;
  std::string Name;     // omit
  int64_t Server = 0;   // omit
  int64_t Power = 0;    // omit
  int64_t Members = 0;  // omit
  base::Time UpdatedAt;
  bool operator==(const LeagueOpponent&) const = default;
};

struct LeagueSnapshot {
  std::vector<LeagueWeek> Weeks;  // omit; in the order first seen
  LeagueStandingsSnapshot Standings;
  std::optional<LeagueOpponent> Opponent;  // omit when none
  base::Time UpdatedAt;
  bool operator==(const LeagueSnapshot&) const = default;
};

struct TrainSeen {
  std::string OwnerUID;
  std::string OwnerName;
  int64_t BuyFlag = 0;   // omit
  int64_t SendTime = 0;  // omit; as the server sent it
  std::string VipUID;    // omit
  std::string VipName;   // omit
  int64_t VipType = 0;   // omit
  bool operator==(const TrainSeen&) const = default;
};

struct TrainsSnapshot {
  std::vector<TrainSeen> Trains;
  base::Time UpdatedAt;
  bool operator==(const TrainsSnapshot&) const = default;
};

struct TruckSeen {
  std::string UUID;  // omit
  std::string OwnerUID;
  std::string OwnerName;
  std::string Abbr;          // omit
  std::string AllianceID;    // omit; lower case
  int64_t ServerID = 0;      // omit
  int64_t Level = 0;         // omit
  int64_t BuyFlag = 0;       // omit
  int64_t Type = 0;          // omit
  int64_t SendTime = 0;      // omit
  int64_t ArriveTime = 0;    // omit
  int64_t Completeness = 0;  // omit
  bool Own = false;          // omit
  bool operator==(const TruckSeen&) const = default;
};

struct TrucksSnapshot {
  std::vector<TruckSeen> Board;  // omit
  std::vector<TruckSeen> Own;    // omit
  int64_t DailySend = 0;         // omit
  int64_t DailyRob = 0;          // omit
  base::Time UpdatedAt;
  bool operator==(const TrucksSnapshot&) const = default;
};

void WriteJSON(base::JsonWriter& w, const LeagueSide& v);
void WriteJSON(base::JsonWriter& w, const LeagueWeek& v);
void WriteJSON(base::JsonWriter& w, const LeagueStanding& v);
void WriteJSON(base::JsonWriter& w, const LeagueStandingsSnapshot& v);
void WriteJSON(base::JsonWriter& w, const LeagueOpponent& v);
void WriteJSON(base::JsonWriter& w, const LeagueSnapshot& v);
void WriteJSON(base::JsonWriter& w, const TrainSeen& v);
void WriteJSON(base::JsonWriter& w, const TrainsSnapshot& v);
void WriteJSON(base::JsonWriter& w, const TruckSeen& v);
void WriteJSON(base::JsonWriter& w, const TrucksSnapshot& v);
void ReadJSON(const base::Json& j, LeagueSide* v);
void ReadJSON(const base::Json& j, LeagueWeek* v);
void ReadJSON(const base::Json& j, LeagueStanding* v);
void ReadJSON(const base::Json& j, LeagueStandingsSnapshot* v);
void ReadJSON(const base::Json& j, LeagueOpponent* v);
void ReadJSON(const base::Json& j, LeagueSnapshot* v);
void ReadJSON(const base::Json& j, TrainSeen* v);
void ReadJSON(const base::Json& j, TrainsSnapshot* v);
void ReadJSON(const base::Json& j, TruckSeen* v);
void ReadJSON(const base::Json& j, TrucksSnapshot* v);

// The pieces of a ";"-separated text, empty pieces dropped.
std::vector<std::string> splitSemi(std::string_view text);
// Round results of a standings row: "1" → "W", "0" → "L", anything else → "".
std::vector<std::string> roundResults(std::string_view round_result);
// The train of a train mail's "obj", or none without a name or with owner id 0.
std::optional<TrainSeen> trainFromJSON(const base::Json& obj);
// Replaces (or adds) a week with the same number, keeping the order first seen.
void upsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week);
// Drops the earlier train of the same owner and appends the new one.
void replaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train);
// Drops an own truck with the same non-empty uuid, or the same owner and send time, and
// appends the new one.
void replaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck);

}  // namespace ostvald::observe

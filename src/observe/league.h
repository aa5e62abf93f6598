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
  std::string abbr;
  std::string name;      // omit
  int64_t server_id = 0;  // omit
  int64_t score = 0;     // omit
  int64_t days_won = 0;   // omit
  int64_t win_score = 0;  // omit
  bool operator==(const LeagueSide&) const = default;
};

struct LeagueWeek {
  int64_t week = 0;
  std::vector<std::vector<LeagueSide>> pairings;
  base::Time updated_at;
  bool operator==(const LeagueWeek&) const = default;
};

struct LeagueStanding {
  std::string abbr;
  std::string name;                  // omit
  int64_t server_id = 0;              // omit
  int64_t position = 0;              // omit
  std::vector<std::string> results;  // omit; "W", "L" or ""
  bool operator==(const LeagueStanding&) const = default;
};

struct LeagueStandingsSnapshot {
  std::string group;  // omit
  std::vector<LeagueStanding> rows;
  base::Time updated_at;
  bool operator==(const LeagueStandingsSnapshot&) const = default;
};

struct LeagueOpponent {
  std::string abbr;
  std::string name;     // omit
  int64_t server = 0;   // omit
  int64_t power = 0;    // omit
  int64_t members = 0;  // omit
  base::Time updated_at;
  bool operator==(const LeagueOpponent&) const = default;
};

struct LeagueSnapshot {
  std::vector<LeagueWeek> weeks;  // omit; in the order first seen
  LeagueStandingsSnapshot standings;
  std::optional<LeagueOpponent> opponent;  // omit when none
  base::Time updated_at;
  bool operator==(const LeagueSnapshot&) const = default;
};

struct TrainSeen {
  std::string owner_uid;
  std::string owner_name;
  int64_t buy_flag = 0;   // omit
  int64_t send_time = 0;  // omit; as the server sent it
  std::string vip_uid;    // omit
  std::string vip_name;   // omit
  int64_t vip_type = 0;   // omit
  bool operator==(const TrainSeen&) const = default;
};

struct TrainsSnapshot {
  std::vector<TrainSeen> trains;
  base::Time updated_at;
  bool operator==(const TrainsSnapshot&) const = default;
};

struct TruckSeen {
  std::string uuid;  // omit
  std::string owner_uid;
  std::string owner_name;
  std::string abbr;          // omit
  std::string alliance_id;    // omit; lower case
  int64_t server_id = 0;      // omit
  int64_t level = 0;         // omit
  int64_t buy_flag = 0;       // omit
  int64_t type = 0;          // omit
  int64_t send_time = 0;      // omit
  int64_t arrive_time = 0;    // omit
  int64_t completeness = 0;  // omit
  bool own = false;          // omit
  bool operator==(const TruckSeen&) const = default;
};

struct TrucksSnapshot {
  std::vector<TruckSeen> board;  // omit
  std::vector<TruckSeen> own;    // omit
  int64_t daily_send = 0;         // omit
  int64_t daily_rob = 0;          // omit
  base::Time updated_at;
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
std::vector<std::string> SplitSemi(std::string_view text);
// Round results of a standings row: "1" → "W", "0" → "L", anything else → "".
std::vector<std::string> RoundResults(std::string_view round_result);
// The train of a train mail's "obj", or none without a name or with owner id 0.
std::optional<TrainSeen> TrainFromJSON(const base::Json& obj);
// Replaces (or adds) a week with the same number, keeping the order first seen.
void UpsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week);
// Drops the earlier train of the same owner and appends the new one.
void ReplaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train);
// Drops an own truck with the same non-empty uuid, or the same owner and send time, and
// appends the new one.
void ReplaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck);

}  // namespace ostvald::observe

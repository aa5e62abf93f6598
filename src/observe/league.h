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

constexpr auto BoardFields(const LeagueSide*) {
  using namespace boardjson;
  using R = LeagueSide;
  return std::tuple{Always("abbr", &R::abbr), Omit("name", &R::name), Omit("serverId", &R::server_id),
      Omit("score", &R::score), Omit("daysWon", &R::days_won), Omit("winScore", &R::win_score)};
}

struct LeagueWeek {
  int64_t week = 0;
  std::vector<std::vector<LeagueSide>> pairings;
  base::Time updated_at;
  bool operator==(const LeagueWeek&) const = default;
};

constexpr auto BoardFields(const LeagueWeek*) {
  using namespace boardjson;
  using R = LeagueWeek;
  return std::tuple{Always("week", &R::week), NullIfEmpty("pairings", &R::pairings), Always("updatedAt", &R::updated_at)};
}

struct LeagueStanding {
  std::string abbr;
  std::string name;                  // omit
  int64_t server_id = 0;              // omit
  int64_t position = 0;              // omit
  std::vector<std::string> results;  // omit; "W", "L" or ""
  bool operator==(const LeagueStanding&) const = default;
};

constexpr auto BoardFields(const LeagueStanding*) {
  using namespace boardjson;
  using R = LeagueStanding;
  return std::tuple{Always("abbr", &R::abbr), Omit("name", &R::name), Omit("serverId", &R::server_id),
      Omit("position", &R::position), Omit("results", &R::results)};
}

struct LeagueStandingsSnapshot {
  std::string group;  // omit
  std::vector<LeagueStanding> rows;
  base::Time updated_at;
  bool operator==(const LeagueStandingsSnapshot&) const = default;
};

constexpr auto BoardFields(const LeagueStandingsSnapshot*) {
  using namespace boardjson;
  using R = LeagueStandingsSnapshot;
  return std::tuple{Omit("group", &R::group), NullIfEmpty("rows", &R::rows), Always("updatedAt", &R::updated_at)};
}

struct LeagueOpponent {
  std::string abbr;
  std::string name;     // omit
  int64_t server = 0;   // omit
  int64_t power = 0;    // omit
  int64_t members = 0;  // omit
  base::Time updated_at;
  bool operator==(const LeagueOpponent&) const = default;
};

constexpr auto BoardFields(const LeagueOpponent*) {
  using namespace boardjson;
  using R = LeagueOpponent;
  return std::tuple{Always("abbr", &R::abbr), Omit("name", &R::name), Omit("server", &R::server), Omit("power", &R::power),
      Omit("members", &R::members), Always("updatedAt", &R::updated_at)};
}

struct LeagueSnapshot {
  std::vector<LeagueWeek> weeks;  // omit; in the order first seen
  LeagueStandingsSnapshot standings;
  std::optional<LeagueOpponent> opponent;  // omit when none
  base::Time updated_at;
  bool operator==(const LeagueSnapshot&) const = default;
};

constexpr auto BoardFields(const LeagueSnapshot*) {
  using namespace boardjson;
  using R = LeagueSnapshot;
  return std::tuple{Omit("weeks", &R::weeks), Always("standings", &R::standings), Omit("opponent", &R::opponent),
      Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const LeagueSnapshot& s) {
  return !s.weeks.empty() || !s.standings.rows.empty() || s.opponent.has_value();
}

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

constexpr auto BoardFields(const TrainSeen*) {
  using namespace boardjson;
  using R = TrainSeen;
  return std::tuple{Always("ownerUid", &R::owner_uid), Always("ownerName", &R::owner_name), Omit("buyFlag", &R::buy_flag),
      Omit("sendTime", &R::send_time), Omit("vipUid", &R::vip_uid), Omit("vipName", &R::vip_name),
      Omit("vipType", &R::vip_type)};
}

struct TrainsSnapshot {
  std::vector<TrainSeen> trains;
  base::Time updated_at;
  bool operator==(const TrainsSnapshot&) const = default;
};

constexpr auto BoardFields(const TrainsSnapshot*) {
  using namespace boardjson;
  using R = TrainsSnapshot;
  return std::tuple{NullIfEmpty("trains", &R::trains), Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const TrainsSnapshot& s) { return !s.trains.empty(); }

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

constexpr auto BoardFields(const TruckSeen*) {
  using namespace boardjson;
  using R = TruckSeen;
  return std::tuple{Omit("uuid", &R::uuid), Always("ownerUid", &R::owner_uid), Always("ownerName", &R::owner_name),
      Omit("abbr", &R::abbr), Omit("allianceId", &R::alliance_id), Omit("serverId", &R::server_id),
      Omit("level", &R::level), Omit("buyFlag", &R::buy_flag), Omit("type", &R::type),
      Omit("sendTime", &R::send_time), Omit("arriveTime", &R::arrive_time),
      Omit("completeness", &R::completeness), Omit("own", &R::own)};
}

struct TrucksSnapshot {
  std::vector<TruckSeen> board;  // omit
  std::vector<TruckSeen> own;    // omit
  int64_t daily_send = 0;         // omit
  int64_t daily_rob = 0;          // omit
  base::Time updated_at;
  bool operator==(const TrucksSnapshot&) const = default;
};

constexpr auto BoardFields(const TrucksSnapshot*) {
  using namespace boardjson;
  using R = TrucksSnapshot;
  return std::tuple{Omit("board", &R::board), Omit("own", &R::own), Omit("dailySendCount", &R::daily_send),
      Omit("dailyRobCount", &R::daily_rob), Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const TrucksSnapshot& s) { return !s.board.empty() || !s.own.empty(); }

// The pieces of a ";"-separated text, empty pieces dropped.
std::vector<std::string> SplitSemi(std::string_view text);
// Round results of a standings row: "1" → "W", "0" → "L", anything else → "".
std::vector<std::string> RoundResults(std::string_view round_result);
// The train of a train mail's "obj", or none without a name or with owner id 0.
std::optional<TrainSeen> TrainFromJson(const base::Json& obj);
// Replaces (or adds) a week with the same number, keeping the order first seen.
void UpsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week);
// Drops the earlier train of the same owner and appends the new one.
void ReplaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train);
// Drops an own truck with the same non-empty uuid, or the same owner and send time, and
// appends the new one.
void ReplaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck);

}  // namespace ostvald::observe

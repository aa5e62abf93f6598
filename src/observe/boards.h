// Alliance bookkeeping boards: the member list with donations (and the per-day donation
// history grouped by game week), the daily VS contest ranking, the alliance power board
// and the alliance boss damage ("skyshark") board. Each record has a JSON writer with its
// fixed keys and omit rules and a lenient reader for the stored blobs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"

namespace ostvald::observe {

struct MemberStatsRow {
  std::string uid;
  std::string name;
  int64_t daily_donation = 0;
  int64_t weekly_donation = 0;
  int64_t power = 0;            // omit
  int64_t kills = 0;            // omit
  int64_t hq_level = 0;          // omit
  int64_t alliance_rank = 0;     // omit; 1..5, else 0
  int64_t profession_code = 0;   // omit
  int64_t profession_level = 0;  // omit
  bool operator==(const MemberStatsRow&) const = default;
};

constexpr auto BoardFields(const MemberStatsRow*) {
  using namespace boardjson;
  using R = MemberStatsRow;
  return std::tuple{Always("uid", &R::uid), Always("name", &R::name), Always("dailyDonation", &R::daily_donation),
      Always("weeklyDonation", &R::weekly_donation), Omit("power", &R::power), Omit("kills", &R::kills),
      Omit("hqLevel", &R::hq_level), Omit("allianceRank", &R::alliance_rank),
      Omit("professionCode", &R::profession_code), Omit("professionLevel", &R::profession_level)};
}

struct MemberListSnapshot {
  std::string alliance_id;  // omit; lower case
  std::vector<MemberStatsRow> rows;
  base::Time updated_at;
  bool operator==(const MemberListSnapshot&) const = default;
};

constexpr auto BoardFields(const MemberListSnapshot*) {
  using namespace boardjson;
  using R = MemberListSnapshot;
  return std::tuple{Omit("allianceId", &R::alliance_id), NullIfEmpty("rows", &R::rows), Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const MemberListSnapshot& s) { return !s.rows.empty(); }

struct DonationDaySnapshot {
  int weekday = 0;  // 1 = Monday … 7 = Sunday of the game week
  std::vector<MemberStatsRow> rows;
  base::Time updated_at;
  bool operator==(const DonationDaySnapshot&) const = default;
};

constexpr auto BoardFields(const DonationDaySnapshot*) {
  using namespace boardjson;
  using R = DonationDaySnapshot;
  return std::tuple{Always("weekday", &R::weekday), NullIfEmpty("rows", &R::rows), Always("updatedAt", &R::updated_at)};
}

struct DonationWeekSnapshot {
  std::string monday;  // week key YYYY-MM-DD
  std::map<int, DonationDaySnapshot> days;
  bool operator==(const DonationWeekSnapshot&) const = default;
};

constexpr auto BoardFields(const DonationWeekSnapshot*) {
  using namespace boardjson;
  using R = DonationWeekSnapshot;
  return std::tuple{Always("monday", &R::monday), Always("days", &R::days)};
}

struct VsRow {
  std::string uid;
  std::string name;
  std::string abbr;    // omit
  std::string al_name;  // omit
  std::string aid;     // omit
  int64_t score = 0;
  bool operator==(const VsRow&) const = default;
};

constexpr auto BoardFields(const VsRow*) {
  using namespace boardjson;
  using R = VsRow;
  return std::tuple{Always("uid", &R::uid), Always("name", &R::name), Omit("abbr", &R::abbr), Omit("alName", &R::al_name),
      Omit("aid", &R::aid), Always("score", &R::score)};
}

struct VsDaySnapshot {
  int day = 0;  // 1..6 contest days, 7 the week's total
  std::vector<VsRow> rows;
  base::Time updated_at;
  bool operator==(const VsDaySnapshot&) const = default;
};

constexpr auto BoardFields(const VsDaySnapshot*) {
  using namespace boardjson;
  using R = VsDaySnapshot;
  return std::tuple{Always("day", &R::day), NullIfEmpty("rows", &R::rows), Always("updatedAt", &R::updated_at)};
}

struct VsWeekSnapshot {
  std::string monday;
  std::map<int, VsDaySnapshot> days;
  bool operator==(const VsWeekSnapshot&) const = default;
};

constexpr auto BoardFields(const VsWeekSnapshot*) {
  using namespace boardjson;
  using R = VsWeekSnapshot;
  return std::tuple{Always("monday", &R::monday), Always("days", &R::days)};
}

struct AlliancePowerRow {
  int position = 0;
  std::string abbr;
  std::string name;     // omit
  int64_t power = 0;    // omit
  int64_t kills = 0;    // omit
  int64_t members = 0;  // omit
  int64_t server = 0;   // omit
  bool operator==(const AlliancePowerRow&) const = default;
};

constexpr auto BoardFields(const AlliancePowerRow*) {
  using namespace boardjson;
  using R = AlliancePowerRow;
  return std::tuple{Always("position", &R::position), Always("abbr", &R::abbr), Omit("name", &R::name),
      Omit("power", &R::power), Omit("kills", &R::kills), Omit("members", &R::members), Omit("server", &R::server)};
}

struct AlliancePowerBoard {
  int64_t server_id = 0;
  std::string source;  // omit; "rank.get" or "al.search"
  std::vector<AlliancePowerRow> rows;
  base::Time updated_at;
  bool operator==(const AlliancePowerBoard&) const = default;
};

constexpr auto BoardFields(const AlliancePowerBoard*) {
  using namespace boardjson;
  using R = AlliancePowerBoard;
  return std::tuple{Always("serverId", &R::server_id), Omit("source", &R::source), NullIfEmpty("rows", &R::rows),
      Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const AlliancePowerBoard& s) { return !s.rows.empty(); }

struct SkysharkRow {
  int64_t rank = 0;  // omit
  std::string uid;   // omit
  std::string name;
  int64_t damage = 0;
  bool achieved = false;  // omit
  bool operator==(const SkysharkRow&) const = default;
};

constexpr auto BoardFields(const SkysharkRow*) {
  using namespace boardjson;
  using R = SkysharkRow;
  return std::tuple{Omit("rank", &R::rank), Omit("uid", &R::uid), Always("name", &R::name), Always("damage", &R::damage),
      Omit("achieved", &R::achieved)};
}

struct SkysharkBoard {
  std::vector<SkysharkRow> rows;
  base::Time updated_at;
  bool operator==(const SkysharkBoard&) const = default;
};

constexpr auto BoardFields(const SkysharkBoard*) {
  using namespace boardjson;
  using R = SkysharkBoard;
  return std::tuple{NullIfEmpty("rows", &R::rows), Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const SkysharkBoard& s) { return !s.rows.empty(); }

using DonationWeekMap = std::map<std::string, DonationWeekSnapshot>;  // by Monday key
using VsDayMap = std::map<int, VsDaySnapshot>;                         // by day
// The day and week boards hold content once they hold any day or week.
inline bool Carries(const DonationWeekMap& weeks) { return !weeks.empty(); }
inline bool Carries(const VsDayMap& days) { return !days.empty(); }
using VsWeekMap = std::map<std::string, VsWeekSnapshot>;              // by Monday key

// The most game weeks of donations kept; older weeks are dropped.
inline constexpr size_t kMaxDonationWeeks = 8;

// Keeps the newest kMaxDonationWeeks weeks (by key, ascending = oldest first).
void TrimDonationWeeks(DonationWeekMap* weeks);

}  // namespace ostvald::observe

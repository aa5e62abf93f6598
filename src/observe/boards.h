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

struct MemberListSnapshot {
  std::string alliance_id;  // omit; lower case
  std::vector<MemberStatsRow> rows;
  base::Time updated_at;
  bool operator==(const MemberListSnapshot&) const = default;
};

struct DonationDaySnapshot {
  int weekday = 0;  // 1 = Monday … 7 = Sunday of the game week
  std::vector<MemberStatsRow> rows;
  base::Time updated_at;
  bool operator==(const DonationDaySnapshot&) const = default;
};

struct DonationWeekSnapshot {
  std::string monday;  // week key YYYY-MM-DD
  std::map<int, DonationDaySnapshot> days;
  bool operator==(const DonationWeekSnapshot&) const = default;
};

struct VSRow {
  std::string uid;
  std::string name;
  std::string abbr;    // omit
  std::string al_name;  // omit
  std::string aid;     // omit
  int64_t score = 0;
  bool operator==(const VSRow&) const = default;
};

struct VSDaySnapshot {
  int day = 0;  // 1..6 contest days, 7 the week's total
  std::vector<VSRow> rows;
  base::Time updated_at;
  bool operator==(const VSDaySnapshot&) const = default;
};

struct VSWeekSnapshot {
  std::string monday;
  std::map<int, VSDaySnapshot> days;
  bool operator==(const VSWeekSnapshot&) const = default;
};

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

struct AlliancePowerBoard {
  int64_t server_id = 0;
  std::string source;  // omit; "rank.get" or "al.search"
  std::vector<AlliancePowerRow> rows;
  base::Time updated_at;
  bool operator==(const AlliancePowerBoard&) const = default;
};

struct SkysharkRow {
  int64_t rank = 0;  // omit
  std::string uid;   // omit
  std::string name;
  int64_t damage = 0;
  bool achieved = false;  // omit
  bool operator==(const SkysharkRow&) const = default;
};

struct SkysharkBoard {
  std::vector<SkysharkRow> rows;
  base::Time updated_at;
  bool operator==(const SkysharkBoard&) const = default;
};

using DonationWeekMap = std::map<std::string, DonationWeekSnapshot>;  // by Monday key
using VSDayMap = std::map<int, VSDaySnapshot>;                         // by day
using VSWeekMap = std::map<std::string, VSWeekSnapshot>;              // by Monday key

// The most game weeks of donations kept; older weeks are dropped.
inline constexpr size_t kMaxDonationWeeks = 8;

void WriteJSON(base::JsonWriter& w, const MemberStatsRow& v);
void WriteJSON(base::JsonWriter& w, const MemberListSnapshot& v);
void WriteJSON(base::JsonWriter& w, const DonationDaySnapshot& v);
void WriteJSON(base::JsonWriter& w, const DonationWeekSnapshot& v);
void WriteJSON(base::JsonWriter& w, const DonationWeekMap& v);
void WriteJSON(base::JsonWriter& w, const VSRow& v);
void WriteJSON(base::JsonWriter& w, const VSDaySnapshot& v);
void WriteJSON(base::JsonWriter& w, const VSDayMap& v);
void WriteJSON(base::JsonWriter& w, const VSWeekSnapshot& v);
void WriteJSON(base::JsonWriter& w, const VSWeekMap& v);
void WriteJSON(base::JsonWriter& w, const AlliancePowerRow& v);
void WriteJSON(base::JsonWriter& w, const AlliancePowerBoard& v);
void WriteJSON(base::JsonWriter& w, const SkysharkRow& v);
void WriteJSON(base::JsonWriter& w, const SkysharkBoard& v);

void ReadJSON(const base::Json& j, MemberStatsRow* v);
void ReadJSON(const base::Json& j, MemberListSnapshot* v);
void ReadJSON(const base::Json& j, DonationDaySnapshot* v);
void ReadJSON(const base::Json& j, DonationWeekSnapshot* v);
void ReadJSON(const base::Json& j, DonationWeekMap* v);
void ReadJSON(const base::Json& j, VSRow* v);
void ReadJSON(const base::Json& j, VSDaySnapshot* v);
void ReadJSON(const base::Json& j, VSDayMap* v);
void ReadJSON(const base::Json& j, VSWeekSnapshot* v);
void ReadJSON(const base::Json& j, VSWeekMap* v);
void ReadJSON(const base::Json& j, AlliancePowerRow* v);
void ReadJSON(const base::Json& j, AlliancePowerBoard* v);
void ReadJSON(const base::Json& j, SkysharkRow* v);
void ReadJSON(const base::Json& j, SkysharkBoard* v);

// Keeps the newest kMaxDonationWeeks weeks (by key, ascending = oldest first).
void TrimDonationWeeks(DonationWeekMap* weeks);

}  // namespace ostvald::observe

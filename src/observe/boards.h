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
  std::string UID;
  std::string Name;
  int64_t DailyDonation = 0;
  int64_t WeeklyDonation = 0;
  int64_t Power = 0;            // omit
  int64_t Kills = 0;            // omit
  int64_t HQLevel = 0;          // omit
  int64_t AllianceRank = 0;     // omit; 1..5, else 0
  int64_t ProfessionCode = 0;   // omit
  int64_t ProfessionLevel = 0;  // omit
  bool operator==(const MemberStatsRow&) const = default;
};

struct MemberListSnapshot {
  std::string AllianceID;  // omit; lower case
  std::vector<MemberStatsRow> Rows;
  base::Time UpdatedAt;
  bool operator==(const MemberListSnapshot&) const = default;
};

struct DonationDaySnapshot {
  int Weekday = 0;  // 1 = Monday … 7 = Sunday of the game week
  std::vector<MemberStatsRow> Rows;
  base::Time UpdatedAt;
  bool operator==(const DonationDaySnapshot&) const = default;
};

struct DonationWeekSnapshot {
  std::string Monday;  // week key YYYY-MM-DD
  std::map<int, DonationDaySnapshot> Days;
  bool operator==(const DonationWeekSnapshot&) const = default;
};

struct VSRow {
  std::string UID;
  std::string Name;
  std::string Abbr;    // omit
  std::string AlName;  // omit
  std::string AID;     // omit
  int64_t Score = 0;
  bool operator==(const VSRow&) const = default;
};

struct VSDaySnapshot {
  int Day = 0;  // 1..6 contest days, 7 the week's total
  std::vector<VSRow> Rows;
  base::Time UpdatedAt;
  bool operator==(const VSDaySnapshot&) const = default;
};

struct VSWeekSnapshot {
  std::string Monday;
  std::map<int, VSDaySnapshot> Days;
  bool operator==(const VSWeekSnapshot&) const = default;
};

struct AlliancePowerRow {
  int Position = 0;
  std::string Abbr;
  std::string Name;     // omit
  int64_t Power = 0;    // omit
  int64_t Kills = 0;    // omit
  int64_t Members = 0;  // omit
  int64_t Server = 0;   // omit
  bool operator==(const AlliancePowerRow&) const = default;
};

struct AlliancePowerBoard {
  int64_t ServerID = 0;
  std::string Source;  // omit; "rank.get" or "al.search"
  std::vector<AlliancePowerRow> Rows;
  base::Time UpdatedAt;
  bool operator==(const AlliancePowerBoard&) const = default;
};

struct SkysharkRow {
  int64_t Rank = 0;  // omit
  std::string UID;   // omit
  std::string Name;
  int64_t Damage = 0;
  bool Achieved = false;  // omit
  bool operator==(const SkysharkRow&) const = default;
};

struct SkysharkBoard {
  std::vector<SkysharkRow> Rows;
  base::Time UpdatedAt;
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
void trimDonationWeeks(DonationWeekMap* weeks);

}  // namespace ostvald::observe

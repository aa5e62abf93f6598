// Alliance bookkeeping: member list and donations, VS ranking, power and damage boards.
#include <algorithm>
#include <mutex>

#include "observe/board_ingest.h"
#include "observe/board_state.h"
#include "observe/decoder.h"
#include "observe/game_calendar.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {

// Parses the rows before taking the lock, then stores them twice: as the current member list and
// as today's entry in the donation history.
void Decoder::IngestMemberList(const sfs::SfsObject& params) {
  const std::string id = LowerAscii(ScalarString(params, "allianceId"));
  std::vector<MemberStatsRow> rows;
  ForEachObject(ArrayField(&params, "list"), [&rows](const sfs::SfsObject& m) {
    MemberStatsRow row;
    row.name = ScalarString(m, "name");
    // Tests that the progress keys are present, not their values, so a member who donated 0 is
    // kept. A list without these keys yields no rows and changes nothing.
    if (row.name.empty() || !m.Has("todayProgress") || !m.Has("weeklyProgress")) return;
    row.uid = ScalarString(m, "uid");
    row.daily_donation = FirstNumber(m, "todayProgress");
    row.weekly_donation = FirstNumber(m, "weeklyProgress");
    row.power = FirstNumber(m, "power");
    row.kills = FirstNumber(m, "armyKill");
    row.hq_level = FirstNumber(m, "mainCityLv");
    const int64_t rank = FirstNumber(m, "rank");
    row.alliance_rank = rank >= 1 && rank <= 5 ? rank : 0;
    row.profession_code = FirstNumber(m, "careerType");
    row.profession_level = FirstNumber(m, "careerLv");
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;

  // Week and weekday come from one time value, so a message near the week change cannot pair the
  // old week with the new weekday.
  const base::Time now = MessageTime();
  const std::string week_key = MondayKey(GameMondayOf(now));
  const int weekday = GameWeekday(now);
  // Held across the alliance check and both writes. The check rejects only when both ids are known
  // and differ; a list without an id is accepted.
  std::lock_guard lock(mu_);
  // A list of another alliance (an officer looking at a foreign alliance) is not ours.
  if (!alliance_id_.empty() && !id.empty() && !EqualFoldAscii(id, alliance_id_)) return;
  // Copies rows, because the history entry below moves them away.
  boards_->members = MemberListSnapshot{id, rows, now};
  DonationWeekSnapshot& week = boards_->donation_weeks[week_key];
  week.monday = week_key;
  // A later list on the same game day replaces the earlier one, so each day keeps its last state.
  week.days[weekday] = DonationDaySnapshot{weekday, std::move(rows), now};
  // Runs after the insertion, so a ninth week pushes out the smallest key. That can be the week
  // just added if its key is the oldest, so the week reference must not be used afterwards.
  TrimDonationWeeks(&boards_->donation_weeks);
}

// Type 1 is stored as day 7 whatever day the message names, and type 0 is stored under its own
// day, 1 to 6. Type 0 with day 7 is refused, so a daily list cannot overwrite the total.
void Decoder::IngestVsDaily(const sfs::SfsObject& params) {
  const int64_t type = FirstNumber(params, "type");
  int64_t day = FirstNumber(params, "day");
  if (type == 1) {
    day = 7;  // the week's total
  } else if (type != 0 || day < 1 || day > 6) {
    return;
  }
  std::vector<VsRow> rows;
  ForEachObject(ArrayField(&params, "rankInfo"), [&rows](const sfs::SfsObject& r) {
    VsRow row;
    row.name = ScalarString(r, "name");
    if (row.name.empty()) return;
    row.uid = ScalarString(r, "uid");
    row.abbr = ScalarString(r, "abbr");
    row.al_name = ScalarString(r, "alName");
    row.aid = ScalarString(r, "aid");
    row.score = FirstNumber(r, "score");
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // Replaces this day's entry only; the other days stay as they are.
  boards_->vs_days[int(day)] = VsDaySnapshot{int(day), std::move(rows), now};
}

void Decoder::IngestAlliancePower(const sfs::SfsObject& params) {
  const int64_t server_id = FirstNumber(params, "serverId");
  std::vector<AlliancePowerRow> rows;
  if (const sfs::SfsArray* list = ArrayField(&params, "allianceRanking")) {
    // Walks by index instead of using ForEachObject because the position comes from the place in
    // the array: if the second of three elements is unusable, the rows get positions 1 and 3.
    for (size_t i = 0; i < list->size(); ++i) {
      const sfs::SfsObject* a = list->Items()[i].AsObject();
      if (a == nullptr) continue;
      AlliancePowerRow row;
      row.position = int(i + 1);  // skipped elements keep their place
      row.abbr = ScalarString(*a, "abbr");
      if (row.abbr.empty()) continue;
      row.name = ScalarString(*a, "alliancename");
      row.power = FirstNumber(*a, "fightpower");
      row.kills = FirstNumber(*a, "armyKill");
      row.members = FirstNumber(*a, "curMember");
      row.server = FirstNumber(*a, "srcServer");
      if (row.server == 0) row.server = server_id;
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // Replaces the board whatever its source, so a ranking also displaces earlier search results.
  boards_->alliance_power = AlliancePowerBoard{server_id, "rank.get", std::move(rows), now};
}

void Decoder::IngestAllianceSearch(const sfs::SfsObject& params) {
  std::vector<AlliancePowerRow> rows;
  ForEachObject(ArrayField(&params, "list"), [&rows](const sfs::SfsObject& a) {
    AlliancePowerRow row;
    row.abbr = ScalarString(a, "abbr");
    if (row.abbr.empty()) return;
    row.server = FirstNumber(&a, {"ownerServerId", "createServer", "srcServer"});
    row.name = FirstScalar(&a, {"alliancename", "name"});
    row.power = FirstNumber(&a, {"fightpower", "power"});
    row.members = FirstNumber(&a, {"curMember", "members"});
    rows.push_back(std::move(row));
  });
  // An empty search result must not erase a board.
  if (rows.empty()) return;
  // Highest power first, equal power by abbr; rows equal in both keep the order of the reply,
  // which makes the positions repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const AlliancePowerRow& a, const AlliancePowerRow& b) {
    if (a.power != b.power) return a.power > b.power;
    return a.abbr < b.abbr;
  });
  // Numbered only after sorting, so positions run from 1 without gaps, unlike those of the
  // server's ranking.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].position = int(i + 1);
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // The server's own ranking is the better board; a search only fills in for it.
  if (boards_->alliance_power.source == "rank.get" && !boards_->alliance_power.rows.empty()) return;
  // The board's server id stays 0 here; the server is recorded per row.
  boards_->alliance_power = AlliancePowerBoard{0, "al.search", std::move(rows), now};
}

// Name and uid come from the nested roleInfo, score and rank from the entry itself. Rows keep the
// reply's order and rank, and entries without a name are dropped.
void Decoder::IngestSkyshark(const sfs::SfsObject& params) {
  std::vector<SkysharkRow> rows;
  ForEachObject(ArrayField(&params, "ranks"), [&rows](const sfs::SfsObject& r) {
    const sfs::SfsObject* role = ObjectField(&r, "roleInfo");
    SkysharkRow row;
    row.name = ScalarString(role, "name");
    if (row.name.empty()) return;
    row.uid = ScalarString(role, "uid");
    row.damage = FirstNumber(r, "score");
    row.rank = FirstNumber(r, "rank");
    // The flag can arrive as a boolean or an integer. Only 1 counts as achieved among integers, so
    // 2 reads as false, as does a missing key or another type.
    if (const sfs::SfsValue* complete = r.Get("complete")) {
      if (complete->type() == sfs::SfsType::kBool) {
        row.achieved = complete->AsBool().value_or(false);
      } else if (complete->type() == sfs::SfsType::kLong || complete->type() == sfs::SfsType::kInt) {
        row.achieved = complete->AsInt() == 1;
      }
    }
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  boards_->skyshark = SkysharkBoard{std::move(rows), now};
}

}  // namespace ostvald::observe

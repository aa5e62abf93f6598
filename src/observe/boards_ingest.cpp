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

void Decoder::ingestMemberList(const sfs::SFSObject& params) {
  const std::string id = lowerASCII(scalarString(params, "allianceId"));
  std::vector<MemberStatsRow> rows;
  forEachObject(arrayField(&params, "list"), [&rows](const sfs::SFSObject& m) {
    MemberStatsRow row;
    row.Name = scalarString(m, "name");
    if (row.Name.empty() || !m.Has("todayProgress") || !m.Has("weeklyProgress")) return;
    row.UID = scalarString(m, "uid");
    row.DailyDonation = firstNumber(m, "todayProgress");
    row.WeeklyDonation = firstNumber(m, "weeklyProgress");
    row.Power = firstNumber(m, "power");
    row.Kills = firstNumber(m, "armyKill");
    row.HQLevel = firstNumber(m, "mainCityLv");
    const int64_t rank = firstNumber(m, "rank");
    row.AllianceRank = rank >= 1 && rank <= 5 ? rank : 0;
    row.ProfessionCode = firstNumber(m, "careerType");
    row.ProfessionLevel = firstNumber(m, "careerLv");
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;

  const base::Time now = base::Now();
  const std::string week_key = MondayKey(GameMondayOf(now));
  const int weekday = GameWeekday(now);
  std::lock_guard lock(mu_);
  // A list of another alliance (an officer looking at a foreign alliance) is not ours.
  if (!allianceID_.empty() && !id.empty() && !equalFoldASCII(id, allianceID_)) return;
  boards_->members = MemberListSnapshot{id, rows, now};
  DonationWeekSnapshot& week = boards_->donationWeeks[week_key];
  week.Monday = week_key;
  week.Days[weekday] = DonationDaySnapshot{weekday, std::move(rows), now};
  trimDonationWeeks(&boards_->donationWeeks);
}

void Decoder::ingestVSDaily(const sfs::SFSObject& params) {
  const int64_t type = firstNumber(params, "type");
  int64_t day = firstNumber(params, "day");
  if (type == 1) {
    day = 7;  // the week's total
  } else if (type != 0 || day < 1 || day > 6) {
    return;
  }
  std::vector<VSRow> rows;
  forEachObject(arrayField(&params, "rankInfo"), [&rows](const sfs::SFSObject& r) {
    VSRow row;
    row.Name = scalarString(r, "name");
    if (row.Name.empty()) return;
    row.UID = scalarString(r, "uid");
    row.Abbr = scalarString(r, "abbr");
    row.AlName = scalarString(r, "alName");
    row.AID = scalarString(r, "aid");
    row.Score = firstNumber(r, "score");
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->vsDays[int(day)] = VSDaySnapshot{int(day), std::move(rows), now};
}

void Decoder::ingestAlliancePower(const sfs::SFSObject& params) {
  const int64_t server_id = firstNumber(params, "serverId");
  std::vector<AlliancePowerRow> rows;
  if (const sfs::SFSArray* list = arrayField(&params, "allianceRanking")) {
    for (size_t i = 0; i < list->size(); ++i) {
      const sfs::SFSObject* a = list->Items()[i].AsObject();
      if (a == nullptr) continue;
      AlliancePowerRow row;
      row.Position = int(i + 1);  // skipped elements keep their place
      row.Abbr = scalarString(*a, "abbr");
      if (row.Abbr.empty()) continue;
      row.Name = scalarString(*a, "alliancename");
      row.Power = firstNumber(*a, "fightpower");
      row.Kills = firstNumber(*a, "armyKill");
      row.Members = firstNumber(*a, "curMember");
      row.Server = firstNumber(*a, "srcServer");
      if (row.Server == 0) row.Server = server_id;
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->alliancePower = AlliancePowerBoard{server_id, "rank.get", std::move(rows), now};
}

void Decoder::ingestAllianceSearch(const sfs::SFSObject& params) {
  std::vector<AlliancePowerRow> rows;
  forEachObject(arrayField(&params, "list"), [&rows](const sfs::SFSObject& a) {
    AlliancePowerRow row;
    row.Abbr = scalarString(a, "abbr");
    if (row.Abbr.empty()) return;
    row.Server = firstNumber(&a, {"ownerServerId", "createServer", "srcServer"});
    row.Name = firstScalar(&a, {"alliancename", "name"});
    row.Power = firstNumber(&a, {"fightpower", "power"});
    row.Members = firstNumber(&a, {"curMember", "members"});
    rows.push_back(std::move(row));
  });
  // An empty search result must not erase a board.
  if (rows.empty()) return;
  std::stable_sort(rows.begin(), rows.end(), [](const AlliancePowerRow& a, const AlliancePowerRow& b) {
    if (a.Power != b.Power) return a.Power > b.Power;
    return a.Abbr < b.Abbr;
  });
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Position = int(i + 1);
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  // The server's own ranking is the better board; a search only fills in for it.
  if (boards_->alliancePower.Source == "rank.get" && !boards_->alliancePower.Rows.empty()) return;
  boards_->alliancePower = AlliancePowerBoard{0, "al.search", std::move(rows), now};
}

void Decoder::ingestSkyshark(const sfs::SFSObject& params) {
  std::vector<SkysharkRow> rows;
  forEachObject(arrayField(&params, "ranks"), [&rows](const sfs::SFSObject& r) {
    const sfs::SFSObject* role = objectField(&r, "roleInfo");
    SkysharkRow row;
    row.Name = scalarString(role, "name");
    if (row.Name.empty()) return;
    row.UID = scalarString(role, "uid");
    row.Damage = firstNumber(r, "score");
    row.Rank = firstNumber(r, "rank");
    if (const sfs::SFSValue* complete = r.Get("complete")) {
      if (complete->type() == sfs::SFSType::kBool) {
        row.Achieved = complete->AsBool().value_or(false);
      } else if (complete->type() == sfs::SFSType::kLong || complete->type() == sfs::SFSType::kInt) {
        row.Achieved = complete->AsInt() == 1;
      }
    }
    rows.push_back(std::move(row));
  });
  if (rows.empty()) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->skyshark = SkysharkBoard{std::move(rows), now};
}

MemberListSnapshot Decoder::MemberList() const {
  std::lock_guard lock(mu_);
  return boards_->members;
}

DonationWeekMap Decoder::DonationWeeks() const {
  std::lock_guard lock(mu_);
  return boards_->donationWeeks;
}

VSDayMap Decoder::VSDays() const {
  std::lock_guard lock(mu_);
  return boards_->vsDays;
}

AlliancePowerBoard Decoder::AlliancePower() const {
  std::lock_guard lock(mu_);
  return boards_->alliancePower;
}

SkysharkBoard Decoder::Skyshark() const {
  std::lock_guard lock(mu_);
  return boards_->skyshark;
}

}  // namespace ostvald::observe

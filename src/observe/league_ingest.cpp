// League, alliance train and escort trucks.
#include <mutex>

#include "observe/board_ingest.h"
#include "observe/board_state.h"
#include "observe/decoder.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {

namespace {

// The owner id of a train or truck: "ownerId", or "uid" when that is empty or "0".
std::string OwnerID(const sfs::SFSObject& o) {
  std::string uid = scalarString(o, "ownerId");
  if (uid.empty() || uid == "0") uid = scalarString(o, "uid");
  return uid;
}

// The array under `key`, or under `fallback` when there is no array under `key`.
const sfs::SFSArray* ListOf(const sfs::SFSObject& params, std::string_view key, std::string_view fallback) {
  if (const sfs::SFSArray* list = arrayField(&params, key)) return list;
  return arrayField(&params, fallback);
}

}  // namespace

std::optional<TruckSeen> truckFromObject(const sfs::SFSObject& o, bool own) {
  TruckSeen t;
  t.OwnerUID = OwnerID(o);
  if (t.OwnerUID.empty() || t.OwnerUID == "0") return std::nullopt;
  t.OwnerName = scalarString(o, "name");
  if (t.OwnerName.empty()) t.OwnerName = "Player";
  t.UUID = scalarString(o, "uuid");
  t.Abbr = scalarString(o, "abbr");
  t.AllianceID = lowerASCII(scalarString(o, "allianceId"));
  t.ServerID = firstNumber(o, "serverId");
  t.Level = firstNumber(o, "level");
  t.BuyFlag = firstNumber(o, "buyFlag");
  t.Type = firstNumber(o, "type");
  t.SendTime = firstNumber(o, "sendTime");
  t.ArriveTime = firstNumber(o, "arriveTime");
  t.Completeness = firstNumber(o, "completeness");
  t.Own = own;
  return t;
}

void Decoder::ingestLeagueOverview(const sfs::SFSObject& params) {
  LeagueWeek week;
  forEachObject(arrayField(&params, "data"), [&week](const sfs::SFSObject& pairing) {
    std::vector<LeagueSide> sides;
    forEachObject(arrayField(&pairing, "vsAllianceInfo"), [&sides](const sfs::SFSObject& s) {
      LeagueSide side;
      side.Abbr = scalarString(s, "abbr");
      if (side.Abbr.empty()) return;
      side.Name = scalarString(s, "alName");
      side.ServerID = firstNumber(s, "serverId");
      side.Score = firstNumber(s, "alScore");
      side.DaysWon = firstNumber(s, "win");
      side.WinScore = firstNumber(s, "winScore");
      sides.push_back(std::move(side));
    });
    if (!sides.empty()) week.Pairings.push_back(std::move(sides));
  });
  if (week.Pairings.empty()) return;
  const base::Time now = base::Now();
  week.Week = firstNumber(params, "week");
  week.UpdatedAt = now;
  std::lock_guard lock(mu_);
  upsertLeagueWeek(&boards_->league.Weeks, std::move(week));
  boards_->league.UpdatedAt = now;
}

void Decoder::ingestLeagueStandings(const sfs::SFSObject& params) {
  LeagueStandingsSnapshot standings;
  forEachObject(arrayField(&params, "groupInfos"), [&standings](const sfs::SFSObject& g) {
    LeagueStanding row;
    row.Abbr = scalarString(g, "abbr");
    if (row.Abbr.empty()) return;
    if (standings.Group.empty()) standings.Group = scalarString(g, "group");
    row.Results = roundResults(scalarString(g, "roundResult"));
    row.Name = scalarString(g, "name");
    row.ServerID = firstNumber(g, "serverId");
    row.Position = firstNumber(g, "position");
    standings.Rows.push_back(std::move(row));
  });
  if (standings.Rows.empty()) return;
  const base::Time now = base::Now();
  standings.UpdatedAt = now;
  std::lock_guard lock(mu_);
  boards_->league.Standings = std::move(standings);
  boards_->league.UpdatedAt = now;
}

void Decoder::ingestLeagueOpponent(const sfs::SFSObject& params) {
  const std::string abbr = scalarString(params, "abbr");
  // Other replies share the name; only one with power or members describes an alliance.
  if (abbr.empty() || !(hasKey(&params, "fightPower") || hasKey(&params, "curMember"))) return;
  const base::Time now = base::Now();
  LeagueOpponent opponent{abbr,
                          scalarString(params, "name"),
                          firstNumber(params, "createServer"),
                          firstNumber(params, "fightPower"),
                          firstNumber(params, "curMember"),
                          now};
  std::lock_guard lock(mu_);
  boards_->league.Opponent = std::move(opponent);
  boards_->league.UpdatedAt = now;
}

void Decoder::ingestTrains(const sfs::SFSObject& params) {
  std::vector<TrainSeen> trains;
  forEachObject(ListOf(params, "trainList", "list"), [&trains](const sfs::SFSObject& o) {
    TrainSeen t;
    t.OwnerName = scalarString(o, "name");
    if (t.OwnerName.empty()) t.OwnerName = scalarString(o, "ownerName");
    t.OwnerUID = OwnerID(o);
    if (t.OwnerName.empty() || t.OwnerUID.empty() || t.OwnerUID == "0") return;
    t.BuyFlag = firstNumber(o, "buyFlag");
    t.SendTime = firstNumber(o, "sendTime");
    if (const sfs::SFSObject* vip = objectField(&o, "vipInfo")) {
      t.VipUID = scalarString(*vip, "uid");
      if (t.VipUID == "0") t.VipUID.clear();
      t.VipName = scalarString(*vip, "name");
      t.VipType = firstNumber(*vip, "vipType");
    }
    trains.push_back(std::move(t));
  });
  if (trains.empty()) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->trains = TrainsSnapshot{std::move(trains), now};
}

void Decoder::ingestTrainFromMail(const sfs::SFSObject& mail, base::Time now) {
  auto body = parseJSONMap(scalarString(mail, "contentsLocal"));
  if (!body) return;
  const Json* obj = jsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return;
  std::optional<TrainSeen> train = trainFromJSON(*obj);
  if (!train) return;
  std::lock_guard lock(mu_);
  replaceTrainOfOwner(&boards_->trains.Trains, std::move(*train));
  boards_->trains.UpdatedAt = now;
}

void Decoder::ingestTruckBoard(const sfs::SFSObject& params) {
  std::vector<TruckSeen> board;
  forEachObject(ListOf(params, "ls", "list"), [&board](const sfs::SFSObject& o) {
    if (auto t = truckFromObject(o, false)) board.push_back(std::move(*t));
  });
  if (board.empty()) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  boards_->trucks.Board = std::move(board);
  boards_->trucks.UpdatedAt = now;
}

void Decoder::ingestOwnTrucks(const sfs::SFSObject& params) {
  const sfs::SFSArray* list = arrayField(&params, "myTrainList");
  if (list == nullptr) return;
  std::vector<TruckSeen> own;
  forEachObject(list, [&own](const sfs::SFSObject& o) {
    if (auto t = truckFromObject(o, true)) own.push_back(std::move(*t));
  });
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  TrucksSnapshot& trucks = boards_->trucks;
  if (!own.empty()) trucks.Own = std::move(own);
  // The counters follow the server whenever it sends them, also back to 0.
  if (hasKey(&params, "dailySendCount")) trucks.DailySend = firstNumber(params, "dailySendCount");
  if (hasKey(&params, "dailyRobCount")) trucks.DailyRob = firstNumber(params, "dailyRobCount");
  trucks.UpdatedAt = now;
}

void Decoder::ingestTruckSend(const sfs::SFSObject& params) {
  const sfs::SFSObject* info = objectField(&params, "trainInfo");
  if (info == nullptr) return;
  std::optional<TruckSeen> truck = truckFromObject(*info, true);
  if (!truck) return;
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  TrucksSnapshot& trucks = boards_->trucks;
  replaceOwnTruck(&trucks.Own, std::move(*truck));
  if (hasKey(&params, "dailySendCount")) trucks.DailySend = firstNumber(params, "dailySendCount");
  trucks.UpdatedAt = now;
}

LeagueSnapshot Decoder::League() const {
  std::lock_guard lock(mu_);
  return boards_->league;
}

TrainsSnapshot Decoder::Trains() const {
  std::lock_guard lock(mu_);
  return boards_->trains;
}

TrucksSnapshot Decoder::Trucks() const {
  std::lock_guard lock(mu_);
  return boards_->trucks;
}

}  // namespace ostvald::observe

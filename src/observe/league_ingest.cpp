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
std::string OwnerId(const sfs::SfsObject& o) {
  // The result can still be empty or "0" when neither key helps, so callers must check it before
  // using it as an identity.
  std::string uid = ScalarString(o, "ownerId");
  if (uid.empty() || uid == "0") uid = ScalarString(o, "uid");
  return uid;
}

// The array under `key`, or under `fallback` when there is no array under `key`.
const sfs::SfsArray* ListOf(const sfs::SfsObject& params, std::string_view key, std::string_view fallback) {
  if (const sfs::SfsArray* list = ArrayField(&params, key)) return list;
  return ArrayField(&params, fallback);
}

}  // namespace

// Shared by the truck board, the list of own trucks and the reply to a truck being sent; the
// caller decides the own flag, which is not read from the object. Gives none when no owner can be
// identified.
std::optional<TruckSeen> TruckFromObject(const sfs::SfsObject& o, bool own) {
  TruckSeen t;
  t.owner_uid = OwnerId(o);
  if (t.owner_uid.empty() || t.owner_uid == "0") return std::nullopt;
  t.owner_name = ScalarString(o, "name");
  // A truck without a name is kept under a placeholder, whereas IngestTrains drops a train without
  // one.
  if (t.owner_name.empty()) t.owner_name = "Player";
  t.uuid = ScalarString(o, "uuid");
  t.abbr = ScalarString(o, "abbr");
  // Lower case gives the same id one spelling, whatever case it arrives in.
  t.alliance_id = LowerAscii(ScalarString(o, "allianceId"));
  t.server_id = FirstNumber(o, "serverId");
  t.level = FirstNumber(o, "level");
  t.buy_flag = FirstNumber(o, "buyFlag");
  t.type = FirstNumber(o, "type");
  t.send_time = FirstNumber(o, "sendTime");
  t.arrive_time = FirstNumber(o, "arriveTime");
  t.completeness = FirstNumber(o, "completeness");
  t.own = own;
  return t;
}

// Builds the whole week in local variables and takes the lock only to store it, the pattern of the
// other methods here: boards_ is changed only while mu_ is held, and a message that yields nothing
// usable returns before touching it.
void Decoder::IngestLeagueOverview(const sfs::SfsObject& params) {
  LeagueWeek week;
  ForEachObject(ArrayField(&params, "data"), [&week](const sfs::SfsObject& pairing) {
    std::vector<LeagueSide> sides;
    ForEachObject(ArrayField(&pairing, "vsAllianceInfo"), [&sides](const sfs::SfsObject& s) {
      LeagueSide side;
      side.abbr = ScalarString(s, "abbr");
      // Leaves only the lambda: this side is skipped and the remaining sides are still read.
      if (side.abbr.empty()) return;
      side.name = ScalarString(s, "alName");
      side.server_id = FirstNumber(s, "serverId");
      side.score = FirstNumber(s, "alScore");
      side.days_won = FirstNumber(s, "win");
      side.win_score = FirstNumber(s, "winScore");
      sides.push_back(std::move(side));
    });
    // A pairing whose sides were all skipped is left out, so no empty inner list is stored.
    if (!sides.empty()) week.pairings.push_back(std::move(sides));
  });
  // Returning here also keeps the old updated_at, so an empty message does not make stored data
  // look fresh.
  if (week.pairings.empty()) return;
  // One reading stamps both the week and the league, so the two times agree.
  const base::Time now = MessageTime();
  week.week = FirstNumber(params, "week");
  week.updated_at = now;
  std::lock_guard lock(mu_);
  // A week sent again replaces the stored one completely; pairings are not merged, and other weeks
  // stay.
  UpsertLeagueWeek(&boards_->league.weeks, std::move(week));
  boards_->league.updated_at = now;
}

void Decoder::IngestLeagueStandings(const sfs::SfsObject& params) {
  LeagueStandingsSnapshot standings;
  ForEachObject(ArrayField(&params, "groupInfos"), [&standings](const sfs::SfsObject& g) {
    LeagueStanding row;
    row.abbr = ScalarString(g, "abbr");
    if (row.abbr.empty()) return;
    // The group comes from the first kept row that names one; later rows cannot change it.
    if (standings.group.empty()) standings.group = ScalarString(g, "group");
    row.results = RoundResults(ScalarString(g, "roundResult"));
    row.name = ScalarString(g, "name");
    row.server_id = FirstNumber(g, "serverId");
    row.position = FirstNumber(g, "position");
    standings.rows.push_back(std::move(row));
  });
  if (standings.rows.empty()) return;
  const base::Time now = MessageTime();
  standings.updated_at = now;
  std::lock_guard lock(mu_);
  // Replaces the table as a whole, so rows missing from this message disappear, while weeks and
  // opponent stay as they were.
  boards_->league.standings = std::move(standings);
  boards_->league.updated_at = now;
}

void Decoder::IngestLeagueOpponent(const sfs::SfsObject& params) {
  const std::string abbr = ScalarString(params, "abbr");
  // Other replies share the name; only one with power or members describes an alliance.
  if (abbr.empty() || !(HasKey(&params, "fightPower") || HasKey(&params, "curMember"))) return;
  const base::Time now = MessageTime();
  // The values follow the member order of LeagueOpponent. Server, power and members share one
  // type, so reordering them in the struct would still compile and silently mix them up.
  LeagueOpponent opponent{abbr,
                          ScalarString(params, "name"),
                          FirstNumber(params, "createServer"),
                          FirstNumber(params, "fightPower"),
                          FirstNumber(params, "curMember"),
                          now};
  std::lock_guard lock(mu_);
  boards_->league.opponent = std::move(opponent);
  boards_->league.updated_at = now;
}

void Decoder::IngestTrains(const sfs::SfsObject& params) {
  std::vector<TrainSeen> trains;
  ForEachObject(ListOf(params, "trainList", "list"), [&trains](const sfs::SfsObject& o) {
    TrainSeen t;
    t.owner_name = ScalarString(o, "name");
    if (t.owner_name.empty()) t.owner_name = ScalarString(o, "ownerName");
    t.owner_uid = OwnerId(o);
    // A train needs both a name and a real owner id, the same rule TrainFromJson applies to trains
    // from mail.
    if (t.owner_name.empty() || t.owner_uid.empty() || t.owner_uid == "0") return;
    t.buy_flag = FirstNumber(o, "buyFlag");
    t.send_time = FirstNumber(o, "sendTime");
    if (const sfs::SfsObject* vip = ObjectField(&o, "vipInfo")) {
      t.vip_uid = ScalarString(*vip, "uid");
      // Clearing "0" makes an absent guest look the same however it was sent.
      if (t.vip_uid == "0") t.vip_uid.clear();
      t.vip_name = ScalarString(*vip, "name");
      t.vip_type = FirstNumber(*vip, "vipType");
    }
    trains.push_back(std::move(t));
  });
  if (trains.empty()) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  // The list is the full picture and replaces the stored trains, including those added from mail.
  boards_->trains = TrainsSnapshot{std::move(trains), now};
}

// Adds one train to the stored list instead of replacing it. The time is the caller's and not
// MessageTime, so updated_at follows whatever time is passed in.
void Decoder::IngestTrainFromMail(const sfs::SfsObject& mail, base::Time now) {
  // The mail carries its content as JSON text; blank or malformed text, or JSON that is not an
  // object, ends the method without a change.
  auto body = ParseJsonMap(ScalarString(mail, "contentsLocal"));
  if (!body) return;
  const Json* obj = JsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return;
  std::optional<TrainSeen> train = TrainFromJson(*obj);
  if (!train) return;
  std::lock_guard lock(mu_);
  // Only the owner's earlier train is dropped, so each owner handled this way ends up with one
  // entry, at the end of the list.
  ReplaceTrainOfOwner(&boards_->trains.trains, std::move(*train));
  boards_->trains.updated_at = now;
}

void Decoder::IngestTruckBoard(const sfs::SfsObject& params) {
  std::vector<TruckSeen> board;
  ForEachObject(ListOf(params, "ls", "list"), [&board](const sfs::SfsObject& o) {
    if (auto t = TruckFromObject(o, false)) board.push_back(std::move(*t));
  });
  // A board without a usable truck keeps the previous board and its time.
  if (board.empty()) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  boards_->trucks.board = std::move(board);
  boards_->trucks.updated_at = now;
}

void Decoder::IngestOwnTrucks(const sfs::SfsObject& params) {
  const sfs::SfsArray* list = ArrayField(&params, "myTrainList");
  // Without the list the daily counters are not read either, even if the message holds them.
  if (list == nullptr) return;
  std::vector<TruckSeen> own;
  ForEachObject(list, [&own](const sfs::SfsObject& o) {
    if (auto t = TruckFromObject(o, true)) own.push_back(std::move(*t));
  });
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  TrucksSnapshot& trucks = boards_->trucks;
  // Unlike on the board, having no usable truck does not end the method: the earlier trucks stay,
  // but counters and time are still updated.
  if (!own.empty()) trucks.own = std::move(own);
  // The counters follow the server whenever it sends them, also back to 0.
  if (HasKey(&params, "dailySendCount")) trucks.daily_send = FirstNumber(params, "dailySendCount");
  if (HasKey(&params, "dailyRobCount")) trucks.daily_rob = FirstNumber(params, "dailyRobCount");
  trucks.updated_at = now;
}

void Decoder::IngestTruckSend(const sfs::SfsObject& params) {
  const sfs::SfsObject* info = ObjectField(&params, "trainInfo");
  if (info == nullptr) return;
  std::optional<TruckSeen> truck = TruckFromObject(*info, true);
  if (!truck) return;
  const base::Time now = MessageTime();
  std::lock_guard lock(mu_);
  TrucksSnapshot& trucks = boards_->trucks;
  // Merges the single truck into the list, so sending a second truck keeps the first, and a
  // repeated message for the same truck does not add it twice.
  ReplaceOwnTruck(&trucks.own, std::move(*truck));
  // Only the send counter is read here; daily_rob keeps its value.
  if (HasKey(&params, "dailySendCount")) trucks.daily_send = FirstNumber(params, "dailySendCount");
  trucks.updated_at = now;
}

}  // namespace ostvald::observe

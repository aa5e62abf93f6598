/*
 * Turns league and train texts into records and merges single records into stored lists. The merge
 * functions take no lock, so the caller must guard a shared list.
 */
#include "observe/league.h"

#include <algorithm>

#include "observe/json_values.h"

namespace ostvald::observe {

std::vector<std::string> SplitSemi(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= a text ending in ";" gets one last empty round, which is dropped; start then passes
  // the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> RoundResults(std::string_view round_result) {
  std::vector<std::string> out;
  // An unknown piece keeps its place as "" but an empty one vanishes: "1;;2;0" gives "W", "", "L".
  for (const std::string& piece : SplitSemi(round_result)) out.push_back(piece == "1" ? "W" : piece == "0" ? "L" : "");
  return out;
}

std::optional<TrainSeen> TrainFromJson(const Json& obj) {
  TrainSeen t;
  t.owner_name = JsonString(JsonMember(obj, "name"));
  t.owner_uid = std::to_string(JsonNumber(JsonMember(obj, "ownerId")));
  // A missing or unreadable ownerId was read as 0, so this test rejects it too.
  if (t.owner_name.empty() || t.owner_uid == "0") return std::nullopt;
  t.buy_flag = JsonNumber(JsonMember(obj, "buyFlag"));
  t.send_time = JsonNumber(JsonMember(obj, "sendTime"));
  if (const Json* vip = JsonMember(obj, "vipInfo"); vip != nullptr && vip->is_object()) {
    t.vip_uid = std::to_string(JsonNumber(JsonMember(*vip, "uid")));
    if (t.vip_uid == "0") t.vip_uid.clear();
    t.vip_name = JsonString(JsonMember(*vip, "name"));
    t.vip_type = JsonNumber(JsonMember(*vip, "vipType"));
  }
  return t;
}

void UpsertLeagueWeek(std::vector<LeagueWeek>* weeks, LeagueWeek week) {
  for (LeagueWeek& w : *weeks) {
    if (w.week == week.week) {
      w = std::move(week);
      return;
    }
  }
  weeks->push_back(std::move(week));
}

void ReplaceTrainOfOwner(std::vector<TrainSeen>* trains, TrainSeen train) {
  // The erase must finish before train is moved from, as the comparison reads its owner_uid.
  std::erase_if(*trains, [&](const TrainSeen& t) { return t.owner_uid == train.owner_uid; });
  trains->push_back(std::move(train));
}

void ReplaceOwnTruck(std::vector<TruckSeen>* own, TruckSeen truck) {
  std::erase_if(*own, [&](const TruckSeen& t) {
    // Without the emptiness test, a truck lacking a uuid would remove all others that lack one.
    return (!truck.uuid.empty() && t.uuid == truck.uuid) ||
           (t.owner_uid == truck.owner_uid && t.send_time == truck.send_time);
  });
  own->push_back(std::move(truck));
}

}  // namespace ostvald::observe

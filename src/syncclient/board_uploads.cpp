#include "syncclient/board_uploads.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"
#include "syncclient/upload_body.h"

namespace ostvald::syncclient {

using base::Context;
using base::Result;

namespace {

using base::JsonWriter;

// The board records keep their own keys and order; a list of them is null when empty.
template <typename T>
std::string RecordsOrNull(const std::vector<T>& list) {
  if (list.empty()) return "null";
  JsonWriter w;
  w.BeginArray();
  for (const T& v : list) observe::WriteJSON(w, v);
  w.EndArray();
  return w.Take();
}

template <typename T>
std::string Record(const T& v) {
  JsonWriter w;
  observe::WriteJSON(w, v);
  return w.Take();
}

std::string Array(const std::vector<std::string>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const std::string& item : items) w.Raw(item);
  w.EndArray();
  return w.Take();
}

std::string IntsOrNull(const std::vector<int64_t>& list) {
  if (list.empty()) return "null";
  JsonWriter w;
  w.BeginArray();
  for (int64_t v : list) w.Int(v);
  w.EndArray();
  return w.Take();
}

// Slot times are always formatted: an unset one goes out as the zero time's text.
std::string SlotTime(base::Time t) { return base::FormatRFC3339Nano(t); }

template <typename Participant>
MapBody ParticipantBody(const Participant& p) {
  MapBody m;
  m.String("uid", p.UID).String("name", p.Name).Int("serverId", p.ServerID).Int("apply", p.Apply);
  m.Int("group", p.Group).Int("state", p.State).Raw("chooseTimeList", IntsOrNull(p.ChooseTimeList));
  m.Int("level", p.Level).Int("power", p.Power).Int("heroPower", p.HeroPower);
  return m;
}

MapBody MemberRowBody(const observe::MemberStatsRow& r) {
  MapBody m;
  m.String("uid", r.UID).String("name", r.Name).Int("dailyDonation", r.DailyDonation);
  m.Int("weeklyDonation", r.WeeklyDonation).Int("power", r.Power).Int("kills", r.Kills).Int("hqLevel", r.HQLevel);
  return m;
}

Result<UploadResult> NothingSent() { return UploadResult{}; }

}  // namespace

std::string BattleDayForUpload(base::Time team_a_open, base::Time first_slot_start, base::Time updated_at) {
  base::Time t = base::Now();
  for (base::Time candidate : {team_a_open, first_slot_start, updated_at}) {
    if (!candidate.IsZero()) {
      t = candidate;
      break;
    }
  }
  const base::CivilDate d = t.Add(std::chrono::hours(-4)).Date();
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

Result<UploadResult> UploadCanyon(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::CanyonSnapshot& s) {
  if (s.Participants.empty()) return NothingSent();
  std::string day = s.BattleDay;
  if (day.empty()) day = BattleDayForUpload(s.TeamAOpenAt, s.Slots.empty() ? base::Time() : s.Slots[0].StartAt, s.UpdatedAt);

  MapBody event;
  event.Int("configId", s.ConfigID).String("battleDay", day).Int("season", s.Season).Int("stage", s.Stage);
  event.Int("actId", s.ActID).String("stageEndAt", rfcOrEmpty(s.StageEndAt));
  event.Int("teamAPeriod", s.TeamAPeriod).Int("teamBPeriod", s.TeamBPeriod);
  event.String("teamAOpenAt", rfcOrEmpty(s.TeamAOpenAt)).String("teamBOpenAt", rfcOrEmpty(s.TeamBOpenAt));
  event.Raw("matchups", RecordsOrNull(s.Matchups)).String("observedAt", rfcOrEmpty(s.UpdatedAt));

  std::vector<std::string> slots, participants;
  for (const observe::CanyonTimeSlot& slot : s.Slots) {
    MapBody m;
    m.Int("period", slot.Period).String("startAt", SlotTime(slot.StartAt)).String("endAt", SlotTime(slot.EndAt));
    m.String("readyAt", SlotTime(slot.ReadyAt));
    slots.push_back(m.Json());
  }
  for (const observe::CanyonParticipant& p : s.Participants) participants.push_back(ParticipantBody(p).Json());

  MapBody body;
  body.String("batchId", BatchID(fmt::format("canyon|{}|{}", day, NowText())));
  body.Raw("event", event.Json()).Raw("slots", Array(slots)).Raw("participants", Array(participants));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/canyon", body.Json());
}

Result<UploadResult> UploadDesert(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::DesertSnapshot& s) {
  if (s.Participants.empty()) return NothingSent();
  std::string day = s.BattleDay;
  if (day.empty()) day = BattleDayForUpload(s.TeamAOpenAt, s.Slots.empty() ? base::Time() : s.Slots[0].StartAt, s.UpdatedAt);

  MapBody event;
  event.Int("configId", s.ConfigID).String("battleDay", day).Int("season", s.Season);
  event.String("stopSignUpAt", rfcOrEmpty(s.StopSignUpAt));
  event.Int("teamAPeriod", s.TeamAPeriod).Int("teamBPeriod", s.TeamBPeriod);
  event.String("teamAOpenAt", rfcOrEmpty(s.TeamAOpenAt)).String("teamBOpenAt", rfcOrEmpty(s.TeamBOpenAt));
  event.Bool("hadTeam2", s.HadTeam2).String("observedAt", rfcOrEmpty(s.UpdatedAt));

  std::vector<std::string> slots, participants;
  for (const observe::DesertTimeSlot& slot : s.Slots) {
    MapBody m;
    m.Int("period", slot.Period).String("startAt", SlotTime(slot.StartAt)).String("endAt", SlotTime(slot.EndAt));
    slots.push_back(m.Json());
  }
  for (const observe::DesertParticipant& p : s.Participants) {
    MapBody m = ParticipantBody(p);
    m.Bool("commander", p.Commander).Int("armyPower", p.ArmyPower);
    participants.push_back(m.Json());
  }

  MapBody body;
  body.String("batchId", BatchID(fmt::format("desert|{}|{}", day, NowText())));
  body.Raw("event", event.Json()).Raw("slots", Array(slots)).Raw("participants", Array(participants));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/desert", body.Json());
}

Result<UploadResult> UploadVSDays(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::VSDayMap& days) {
  std::vector<std::string> sent_days;
  size_t total_rows = 0;
  for (int day = 1; day <= 7; ++day) {
    auto it = days.find(day);
    if (it == days.end() || it->second.Rows.empty()) continue;
    std::vector<std::string> rows;
    for (const observe::VSRow& r : it->second.Rows) {
      MapBody m;
      m.String("uid", r.UID).String("name", r.Name).String("abbr", r.Abbr).String("alName", r.AlName);
      m.String("aid", r.AID).Int("score", r.Score);
      rows.push_back(m.Json());
    }
    total_rows += rows.size();
    MapBody m;
    m.Int("day", day).Raw("rows", Array(rows)).String("observedAt", rfcOrEmpty(it->second.UpdatedAt));
    sent_days.push_back(m.Json());
  }
  if (total_rows == 0) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID(fmt::format("vs|{}|{}", total_rows, NowText()))).Raw("days", Array(sent_days));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/vs-days", body.Json());
}

Result<UploadResult> UploadMemberList(const Client& client, const Context& ctx, std::string_view access_token,
                                      const observe::MemberListSnapshot& members) {
  if (members.Rows.empty()) return NothingSent();
  std::vector<std::string> rows;
  for (const observe::MemberStatsRow& r : members.Rows) {
    MapBody m = MemberRowBody(r);
    m.Int("allianceRank", r.AllianceRank).Int("professionCode", r.ProfessionCode);
    m.Int("professionLevel", r.ProfessionLevel);
    rows.push_back(m.Json());
  }
  MapBody body;
  body.String("batchId", BatchID(fmt::format("members|{}|{}", members.AllianceID, NowText())));
  body.String("allianceId", members.AllianceID).String("observedAt", rfcOrEmpty(members.UpdatedAt));
  body.Raw("rows", Array(rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/member-stats", body.Json());
}

Result<UploadResult> UploadDonationWeeks(const Client& client, const Context& ctx, std::string_view access_token,
                                         const observe::DonationWeekMap& weeks) {
  if (weeks.empty()) return NothingSent();
  std::vector<std::string> sent_weeks;
  for (const auto& [key, week] : weeks) {
    std::vector<std::string> days;
    for (const auto& [weekday, day] : week.Days) {
      std::vector<std::string> rows;
      for (const observe::MemberStatsRow& r : day.Rows) rows.push_back(MemberRowBody(r).Json());
      MapBody m;
      m.Int("weekday", day.Weekday).Raw("rows", Array(rows)).String("observedAt", rfcOrEmpty(day.UpdatedAt));
      days.push_back(m.Json());
    }
    MapBody m;
    m.String("monday", week.Monday).Raw("days", Array(days));
    sent_weeks.push_back(m.Json());
  }
  MapBody body;
  body.String("batchId", BatchID(fmt::format("donations|{}|{}", weeks.size(), NowText())));
  body.Raw("weeks", Array(sent_weeks));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/donation-weeks", body.Json());
}

Result<UploadResult> UploadLeague(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::LeagueSnapshot& league) {
  if (league.Weeks.empty() && league.Standings.Rows.empty() && !league.Opponent) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID("league|" + NowText())).String("observedAt", rfcOrEmpty(league.UpdatedAt));
  body.Raw("weeks", RecordsOrNull(league.Weeks)).Raw("standings", Record(league.Standings));
  body.Raw("opponent", league.Opponent ? Record(*league.Opponent) : "null");
  return PostUpload(client, ctx, access_token, "/api/companion/v1/league", body.Json());
}

Result<UploadResult> UploadTrains(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::TrainsSnapshot& trains) {
  if (trains.Trains.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID("trains|" + NowText())).String("observedAt", rfcOrEmpty(trains.UpdatedAt));
  body.Raw("trains", RecordsOrNull(trains.Trains));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/trains", body.Json());
}

Result<UploadResult> UploadTrucks(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::TrucksSnapshot& trucks) {
  if (trucks.Board.empty() && trucks.Own.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID("trucks|" + NowText())).String("observedAt", rfcOrEmpty(trucks.UpdatedAt));
  body.Raw("board", RecordsOrNull(trucks.Board)).Raw("own", RecordsOrNull(trucks.Own));
  body.Int("dailySendCount", trucks.DailySend).Int("dailyRobCount", trucks.DailyRob);
  return PostUpload(client, ctx, access_token, "/api/companion/v1/trucks", body.Json());
}

Result<UploadResult> UploadAlliancePower(const Client& client, const Context& ctx, std::string_view access_token,
                                         const observe::AlliancePowerBoard& board) {
  if (board.Rows.empty()) return NothingSent();
  // The board's source command stays local.
  MapBody body;
  body.String("batchId", BatchID("alliance-power|" + NowText())).String("observedAt", rfcOrEmpty(board.UpdatedAt));
  body.Int("serverId", board.ServerID).Raw("rows", RecordsOrNull(board.Rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/alliance-power", body.Json());
}

Result<UploadResult> UploadSkyshark(const Client& client, const Context& ctx, std::string_view access_token,
                                    const observe::SkysharkBoard& board) {
  if (board.Rows.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID("skyshark|" + NowText())).String("observedAt", rfcOrEmpty(board.UpdatedAt));
  body.Raw("rows", RecordsOrNull(board.Rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/skyshark", body.Json());
}

Result<UploadResult> UploadEvents(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::EventsSnapshot& events) {
  if (events.Results.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID(fmt::format("events|{}|{}", events.Results.size(), NowText())));
  body.String("observedAt", rfcOrEmpty(events.UpdatedAt)).Raw("results", RecordsOrNull(events.Results));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/event-results", body.Json());
}

Result<UploadResult> UploadVirusResistance(const Client& client, const Context& ctx, std::string_view access_token,
                                           const std::vector<observe::InitiatorVirusSnapshot>& rows) {
  std::vector<std::string> kept;
  for (const observe::InitiatorVirusSnapshot& r : rows) {
    if (r.UID.empty() || r.VirusResistance <= 0) continue;
    MapBody m;
    m.String("uid", r.UID).String("name", r.Name).Int("virusResistance", r.VirusResistance);
    m.String("source", r.Source).String("teamUuid", r.TeamUUID).String("observedAt", rfcOrEmpty(r.UpdatedAt));
    kept.push_back(m.Json());
  }
  if (kept.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchID(fmt::format("virus|{}|{}", kept.size(), NowText()))).Raw("rows", Array(kept));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/virus-resistance", body.Json());
}

}  // namespace ostvald::syncclient

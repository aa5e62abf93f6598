/*
 * Builds the JSON bodies for the observed boards and posts each to its own endpoint. An upload
 * function first decides whether its data is worth a request; if not, it returns a zero result
 * without reaching PostUpload. Otherwise it renders the nested parts to JSON text, inserts them
 * with Raw into a MapBody, and passes the finished text and the caller's token to PostUpload,
 * whose result it returns as is. Rows are either assembled here field by field or written by
 * observe::WriteJson, which then decides their keys. Each body carries a batchId made from the
 * kind of upload and the current time.
 */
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
  // Without this test an empty list would come out as [] instead of null. Array below makes the
  // other choice and writes [] when it has no items.
  if (list.empty()) return "null";
  JsonWriter w;
  w.BeginArray();
  for (const T& v : list) observe::WriteJson(w, v);
  w.EndArray();
  return w.Take();
}

// The overload of observe::WriteJson for T picks the keys, so a change to a record's JSON there
// also changes the uploaded body.
template <typename T>
std::string Record(const T& v) {
  JsonWriter w;
  observe::WriteJson(w, v);
  return w.Take();
}

// Joins items that are already JSON text, such as the output of MapBody::Json. Raw copies them in
// as they are; writing them as strings would quote and escape every object.
std::string Array(const std::vector<std::string>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const std::string& item : items) w.Raw(item);
  w.EndArray();
  return w.Take();
}

// For a participant's chosen times: {1, 2} gives [1,2], while an empty list gives null and not [].
std::string IntsOrNull(const std::vector<int64_t>& list) {
  if (list.empty()) return "null";
  JsonWriter w;
  w.BeginArray();
  for (int64_t v : list) w.Int(v);
  w.EndArray();
  return w.Take();
}

// Slot times are always formatted: an unset one goes out as the zero time's text.
std::string SlotTime(base::Time t) { return base::FormatRfc3339Nano(t); }

// A template because canyon and desert participants are separate types that share these field
// names. It returns the MapBody instead of its text so that UploadDesert can add its own keys
// before rendering. A field added here goes out for both boards.
template <typename Participant>
MapBody ParticipantBody(const Participant& p) {
  MapBody m;
  m.String("uid", p.uid).String("name", p.name).Int("serverId", p.server_id).Int("apply", p.apply);
  m.Int("group", p.group).Int("state", p.state).Raw("chooseTimeList", IntsOrNull(p.choose_time_list));
  m.Int("level", p.level).Int("power", p.power).Int("heroPower", p.hero_power);
  return m;
}

// The part of a member row that the member list and the donation weeks have in common.
// UploadMemberList adds rank and profession to it; UploadDonationWeeks sends it as it stands.
MapBody MemberRowBody(const observe::MemberStatsRow& r) {
  MapBody m;
  m.String("uid", r.uid).String("name", r.name).Int("dailyDonation", r.daily_donation);
  m.Int("weeklyDonation", r.weekly_donation).Int("power", r.power).Int("kills", r.kills).Int("hqLevel", r.hq_level);
  return m;
}

// A success holding a default UploadResult, so a caller recognises an unsent upload by its zero
// values and not by an error.
Result<UploadResult> NothingSent() { return UploadResult{}; }

}  // namespace

// The candidates are tried in argument order, so the first one set wins even if a later one is
// earlier in time. The current time stays in t when all three are unset.
std::string BattleDayForUpload(base::Time team_a_open, base::Time first_slot_start, base::Time updated_at) {
  base::Time t = base::Now();
  for (base::Time candidate : {team_a_open, first_slot_start, updated_at}) {
    if (!candidate.IsZero()) {
      t = candidate;
      break;
    }
  }
  // The four hours come off before the date is taken, which moves early UTC hours to the day
  // before: 2026-06-02T02:30Z becomes 22:30 on 1 June and gives 2026-06-01. The offset is fixed
  // and does not follow daylight saving.
  const base::CivilDate d = t.Add(std::chrono::hours(-4)).Date();
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

Result<UploadResult> UploadCanyon(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::CanyonSnapshot& s) {
  // Participants alone decide: slots or matchups without anyone signed up do not cause a request.
  if (s.participants.empty()) return NothingSent();
  std::string day = s.battle_day;
  // The check on slots keeps slots[0] from being read in an empty vector; a zero time takes its
  // place and is passed over. Only the first slot counts, so if its start is unset the update time
  // is next in line.
  if (day.empty()) day = BattleDayForUpload(s.team_a_open_at, s.slots.empty() ? base::Time() : s.slots[0].start_at, s.updated_at);

  // Unset times in the event go out as empty text through RfcOrEmpty, unlike the slot times
  // further down.
  MapBody event;
  event.Int("configId", s.config_id).String("battleDay", day).Int("season", s.season).Int("stage", s.stage);
  event.Int("actId", s.act_id).String("stageEndAt", RfcOrEmpty(s.stage_end_at));
  event.Int("teamAPeriod", s.team_a_period).Int("teamBPeriod", s.team_b_period);
  event.String("teamAOpenAt", RfcOrEmpty(s.team_a_open_at)).String("teamBOpenAt", RfcOrEmpty(s.team_b_open_at));
  event.Raw("matchups", RecordsOrNull(s.matchups)).String("observedAt", RfcOrEmpty(s.updated_at));

  std::vector<std::string> slots, participants;
  for (const observe::CanyonTimeSlot& slot : s.slots) {
    MapBody m;
    m.Int("period", slot.period).String("startAt", SlotTime(slot.start_at)).String("endAt", SlotTime(slot.end_at));
    m.String("readyAt", SlotTime(slot.ready_at));
    slots.push_back(m.Json());
  }
  for (const observe::CanyonParticipant& p : s.participants) participants.push_back(ParticipantBody(p).Json());

  MapBody body;
  // BatchId turns this text into a SHA-256 hex string. Because the current time is part of it, the
  // same snapshot sent again at a later time gets another id. The day used is the derived one,
  // matching the event's battleDay.
  body.String("batchId", BatchId(fmt::format("canyon|{}|{}", day, NowText())));
  body.Raw("event", event.Json()).Raw("slots", Array(slots)).Raw("participants", Array(participants));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/canyon", body.Json());
}

// Takes the same steps as UploadCanyon, but the event has its own set of keys and the slots carry
// no readyAt.
Result<UploadResult> UploadDesert(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::DesertSnapshot& s) {
  if (s.participants.empty()) return NothingSent();
  std::string day = s.battle_day;
  if (day.empty()) day = BattleDayForUpload(s.team_a_open_at, s.slots.empty() ? base::Time() : s.slots[0].start_at, s.updated_at);

  MapBody event;
  event.Int("configId", s.config_id).String("battleDay", day).Int("season", s.season);
  event.String("stopSignUpAt", RfcOrEmpty(s.stop_sign_up_at));
  event.Int("teamAPeriod", s.team_a_period).Int("teamBPeriod", s.team_b_period);
  event.String("teamAOpenAt", RfcOrEmpty(s.team_a_open_at)).String("teamBOpenAt", RfcOrEmpty(s.team_b_open_at));
  event.Bool("hadTeam2", s.had_team2).String("observedAt", RfcOrEmpty(s.updated_at));

  std::vector<std::string> slots, participants;
  for (const observe::DesertTimeSlot& slot : s.slots) {
    MapBody m;
    m.Int("period", slot.period).String("startAt", SlotTime(slot.start_at)).String("endAt", SlotTime(slot.end_at));
    slots.push_back(m.Json());
  }
  for (const observe::DesertParticipant& p : s.participants) {
    // Starts from the shared participant keys and adds the two that the canyon body does not have.
    MapBody m = ParticipantBody(p);
    m.Bool("commander", p.commander).Int("armyPower", p.army_power);
    participants.push_back(m.Json());
  }

  MapBody body;
  body.String("batchId", BatchId(fmt::format("desert|{}|{}", day, NowText())));
  body.Raw("event", event.Json()).Raw("slots", Array(slots)).Raw("participants", Array(participants));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/desert", body.Json());
}

Result<UploadResult> UploadVsDays(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::VsDayMap& days) {
  std::vector<std::string> sent_days;
  size_t total_rows = 0;
  // Looking up 1 to 7 instead of walking the map fixes the order of the days and leaves out other
  // keys, such as 8.
  for (int day = 1; day <= 7; ++day) {
    auto it = days.find(day);
    // A day without rows is left out of the body altogether, not sent with an empty list.
    if (it == days.end() || it->second.rows.empty()) continue;
    std::vector<std::string> rows;
    for (const observe::VsRow& r : it->second.rows) {
      MapBody m;
      m.String("uid", r.uid).String("name", r.name).String("abbr", r.abbr).String("alName", r.al_name);
      m.String("aid", r.aid).Int("score", r.score);
      rows.push_back(m.Json());
    }
    total_rows += rows.size();
    MapBody m;
    // The day number sent is the map key that was looked up, not a field of the stored record.
    m.Int("day", day).Raw("rows", Array(rows)).String("observedAt", RfcOrEmpty(it->second.updated_at));
    sent_days.push_back(m.Json());
  }
  // Days are added only together with their rows, so a total of 0 also means that sent_days is
  // empty. The total goes into the batch id text as well.
  if (total_rows == 0) return NothingSent();
  MapBody body;
  body.String("batchId", BatchId(fmt::format("vs|{}|{}", total_rows, NowText()))).Raw("days", Array(sent_days));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/vs-days", body.Json());
}

Result<UploadResult> UploadMemberList(const Client& client, const Context& ctx, std::string_view access_token,
                                      const observe::MemberListSnapshot& members) {
  if (members.rows.empty()) return NothingSent();
  std::vector<std::string> rows;
  for (const observe::MemberStatsRow& r : members.rows) {
    // Rank and profession go in here and not in MemberRowBody, because the donation rows are sent
    // without them.
    MapBody m = MemberRowBody(r);
    m.Int("allianceRank", r.alliance_rank).Int("professionCode", r.profession_code);
    m.Int("professionLevel", r.profession_level);
    rows.push_back(m.Json());
  }
  MapBody body;
  body.String("batchId", BatchId(fmt::format("members|{}|{}", members.alliance_id, NowText())));
  body.String("allianceId", members.alliance_id).String("observedAt", RfcOrEmpty(members.updated_at));
  body.Raw("rows", Array(rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/member-stats", body.Json());
}

Result<UploadResult> UploadDonationWeeks(const Client& client, const Context& ctx, std::string_view access_token,
                                         const observe::DonationWeekMap& weeks) {
  // Only the map itself is checked. A week without days, or a day without rows, is still sent,
  // with [] in its place, unlike the empty days that UploadVsDays skips.
  if (weeks.empty()) return NothingSent();
  std::vector<std::string> sent_weeks;
  for (const auto& [key, week] : weeks) {
    std::vector<std::string> days;
    for (const auto& [weekday, day] : week.days) {
      std::vector<std::string> rows;
      for (const observe::MemberStatsRow& r : day.rows) rows.push_back(MemberRowBody(r).Json());
      MapBody m;
      // The weekday, like the monday of the week below, comes from the record and not from the map
      // key.
      m.Int("weekday", day.weekday).Raw("rows", Array(rows)).String("observedAt", RfcOrEmpty(day.updated_at));
      days.push_back(m.Json());
    }
    MapBody m;
    m.String("monday", week.monday).Raw("days", Array(days));
    sent_weeks.push_back(m.Json());
  }
  MapBody body;
  body.String("batchId", BatchId(fmt::format("donations|{}|{}", weeks.size(), NowText())));
  body.Raw("weeks", Array(sent_weeks));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/donation-weeks", body.Json());
}

Result<UploadResult> UploadLeague(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::LeagueSnapshot& league) {
  // An update time alone does not count as content. Any one of the three parts is enough to send
  // all of them.
  if (league.weeks.empty() && league.standings.rows.empty() && !league.opponent) return NothingSent();
  MapBody body;
  body.String("batchId", BatchId("league|" + NowText())).String("observedAt", RfcOrEmpty(league.updated_at));
  // Weeks turn to null when empty, but standings are always written as a record, even without
  // rows.
  body.Raw("weeks", RecordsOrNull(league.weeks)).Raw("standings", Record(league.standings));
  // The opponent is read only when present; otherwise the key stays in the body with the value
  // null.
  body.Raw("opponent", league.opponent ? Record(*league.opponent) : "null");
  return PostUpload(client, ctx, access_token, "/api/companion/v1/league", body.Json());
}

Result<UploadResult> UploadTrains(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::TrainsSnapshot& trains) {
  if (trains.trains.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchId("trains|" + NowText())).String("observedAt", RfcOrEmpty(trains.updated_at));
  body.Raw("trains", RecordsOrNull(trains.trains));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/trains", body.Json());
}

Result<UploadResult> UploadTrucks(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::TrucksSnapshot& trucks) {
  // The daily counts do not count as content: a snapshot with daily_send 3 and no trucks is not
  // sent. With trucks on one side only, the other list goes out as null.
  if (trucks.board.empty() && trucks.own.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchId("trucks|" + NowText())).String("observedAt", RfcOrEmpty(trucks.updated_at));
  body.Raw("board", RecordsOrNull(trucks.board)).Raw("own", RecordsOrNull(trucks.own));
  body.Int("dailySendCount", trucks.daily_send).Int("dailyRobCount", trucks.daily_rob);
  return PostUpload(client, ctx, access_token, "/api/companion/v1/trucks", body.Json());
}

Result<UploadResult> UploadAlliancePower(const Client& client, const Context& ctx, std::string_view access_token,
                                         const observe::AlliancePowerBoard& board) {
  if (board.rows.empty()) return NothingSent();
  // The board's source command stays local.
  MapBody body;
  body.String("batchId", BatchId("alliance-power|" + NowText())).String("observedAt", RfcOrEmpty(board.updated_at));
  // The rows are known not to be empty here, so the null case of RecordsOrNull cannot occur.
  body.Int("serverId", board.server_id).Raw("rows", RecordsOrNull(board.rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/alliance-power", body.Json());
}

Result<UploadResult> UploadSkyshark(const Client& client, const Context& ctx, std::string_view access_token,
                                    const observe::SkysharkBoard& board) {
  if (board.rows.empty()) return NothingSent();
  MapBody body;
  body.String("batchId", BatchId("skyshark|" + NowText())).String("observedAt", RfcOrEmpty(board.updated_at));
  body.Raw("rows", RecordsOrNull(board.rows));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/skyshark", body.Json());
}

Result<UploadResult> UploadEvents(const Client& client, const Context& ctx, std::string_view access_token,
                                  const observe::EventsSnapshot& events) {
  if (events.results.empty()) return NothingSent();
  MapBody body;
  // The number of results is part of the hashed text, next to the time.
  body.String("batchId", BatchId(fmt::format("events|{}|{}", events.results.size(), NowText())));
  body.String("observedAt", RfcOrEmpty(events.updated_at)).Raw("results", RecordsOrNull(events.results));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/event-results", body.Json());
}

Result<UploadResult> UploadVirusResistance(const Client& client, const Context& ctx, std::string_view access_token,
                                           const std::vector<observe::InitiatorVirusSnapshot>& rows) {
  std::vector<std::string> kept;
  for (const observe::InitiatorVirusSnapshot& r : rows) {
    // Filtering comes before the emptiness check, so a list whose rows are all dropped causes no
    // request. Exactly 0 is dropped too; 1 is the lowest resistance sent.
    if (r.uid.empty() || r.virus_resistance <= 0) continue;
    MapBody m;
    m.String("uid", r.uid).String("name", r.name).Int("virusResistance", r.virus_resistance);
    m.String("source", r.source).String("teamUuid", r.team_uuid).String("observedAt", RfcOrEmpty(r.updated_at));
    kept.push_back(m.Json());
  }
  if (kept.empty()) return NothingSent();
  MapBody body;
  // The id uses the number of rows kept, not the number passed in: two rows of which one has
  // resistance 0 give virus|1| and the time.
  body.String("batchId", BatchId(fmt::format("virus|{}|{}", kept.size(), NowText()))).Raw("rows", Array(kept));
  return PostUpload(client, ctx, access_token, "/api/companion/v1/virus-resistance", body.Json());
}

}  // namespace ostvald::syncclient

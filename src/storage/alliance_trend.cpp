#include "storage/alliance_trend.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"
#include "observe/game_calendar.h"

namespace ostvald::storage {
namespace {

constexpr int64_t kWeekSeconds = 7 * 86400;

// Every squad sighting with a power, as the power history reads one player's.
constexpr const char* kSquadSightings =
    "SELECT o.observed_at, o.owner_uid, COALESCE(p.name, ''), f.squad_slot, COALESCE(f.power, o.power, 0)"
    " FROM observations o JOIN formations f ON f.observation_id = o.id"
    " LEFT JOIN players p ON p.uid = o.owner_uid"
    " WHERE COALESCE(o.owner_uid, '') <> '' AND f.squad_slot BETWEEN 1 AND 4"
    "  AND COALESCE(f.power, o.power, 0) > 0"
    "  AND (?1 = '' OR datetime(o.observed_at) >= datetime(?1))"
    " ORDER BY o.rowid";  // sightings of one instant in the order they were stored

struct SquadSighting {
  base::Time at;
  std::string uid;
  int64_t slot = 0;
  int64_t power = 0;
};

std::string GameDayText(int64_t day) { return observe::MondayKey(base::Time::FromCivil(base::CivilFromDays(day), 12)); }

}  // namespace

base::Result<AllianceTrend> ReadAllianceTrend(Store& store, const base::Context& ctx, base::Time now) {
  auto season = store.SeasonStartedAt(ctx);
  if (!season) return base::WrapFail("read season marker", season.error());
  auto stmt = store.db().Prepare(kSquadSightings);
  if (!stmt) return base::WrapFail("read alliance trend", stmt.error());
  stmt->Bind(1, base::TrimSpace(*season));

  std::vector<SquadSighting> sightings;
  std::map<std::string, std::string> names;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::WrapFail("read alliance trend", row.error());
    if (!*row) break;
    auto at = base::ParseRfc3339(stmt->TextView(0));
    if (!at) continue;
    std::string uid(stmt->TextView(1));
    if (names[uid].empty()) names[uid] = std::string(stmt->TextView(2));
    sightings.push_back({*at, std::move(uid), stmt->Int(3), stmt->Int(4)});
  }
  std::stable_sort(sightings.begin(), sightings.end(), [](const SquadSighting& a, const SquadSighting& b) { return a.at < b.at; });

  AllianceTrend out;
  const base::Time week_ago = base::Time::FromUnix(now.UnixSeconds() - kWeekSeconds, 0);
  std::map<std::pair<std::string, int64_t>, SquadTrend> squads;
  std::map<std::pair<std::string, int64_t>, int64_t> current;  // the newest power up to the day being summed
  int64_t total = 0;
  const auto close_day = [&](int64_t day) {
    out.days.push_back({GameDayText(day), total, int64_t(current.size())});
  };
  int64_t day = 0;
  bool started = false;
  for (const SquadSighting& s : sightings) {
    const int64_t d = observe::GameDays(s.at);
    // The days before this sighting's are complete; one without a sighting carries the
    // totals of the day before.
    if (started) for (; day < d; ++day) close_day(day);
    started = true;
    day = d;
    const auto key = std::make_pair(s.uid, s.slot);
    auto [it, added] = current.emplace(key, s.power);
    total += s.power - (added ? 0 : it->second);
    it->second = s.power;
    SquadTrend& sq = squads[key];
    sq.uid = s.uid;
    sq.name = names[s.uid];
    sq.slot = s.slot;
    sq.power = s.power;
    sq.at = base::FormatRfc3339Nano(s.at);
    if (s.at <= week_ago) sq.week_ago_power = s.power;
  }
  if (!sightings.empty()) {
    const int64_t today = std::max(day, observe::GameDays(now));
    for (; day <= today; ++day) close_day(day);
  }
  if (out.days.size() > kMaxTrendDays) out.days.erase(out.days.begin(), out.days.end() - kMaxTrendDays);
  for (auto& [key, sq] : squads) out.squads.push_back(std::move(sq));
  std::stable_sort(out.squads.begin(), out.squads.end(),
                   [](const SquadTrend& a, const SquadTrend& b) { return a.power > b.power; });
  return out;
}

void WriteJson(base::JsonWriter& w, const AllianceTrend& v) {
  w.BeginObject();
  w.Key("squads").BeginArray();
  for (const SquadTrend& s : v.squads) {
    w.BeginObject()
        .Field("uid", s.uid)
        .Field("name", s.name)
        .Field("slot", s.slot)
        .Field("power", s.power)
        .Field("at", s.at)
        .Field("weekAgoPower", s.week_ago_power)
        .EndObject();
  }
  w.EndArray();
  w.Key("days").BeginArray();
  for (const AllianceDayTotal& d : v.days)
    w.BeginObject().Field("day", d.day).Field("power", d.power).Field("squads", d.squads).EndObject();
  w.EndArray().EndObject();
}

}  // namespace ostvald::storage

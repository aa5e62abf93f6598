/*
 * Builds one player's power history, squad by squad. ReadPowerHistory takes the season start from
 * the store, runs one query bound to it, groups the rows by squad slot, and then sorts, thins and
 * formats each group. WriteJson turns the result into JSON. A database failure ends the read with
 * an error, while an unreadable time costs just its own row.
 */
#include "storage/power_history.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "observe/game_calendar.h"

namespace ostvald::storage {
namespace {

// The season bound compares as the snapshot's season list does (datetime() of both sides).
constexpr const char* kSightings =
    "SELECT o.observed_at, f.squad_slot, COALESCE(f.power, o.power, 0) FROM observations o"
    " JOIN formations f ON f.observation_id = o.id"
    " WHERE o.owner_uid = ?1 AND f.squad_slot BETWEEN 1 AND 4 AND COALESCE(f.power, o.power, 0) > 0"
    "  AND (?2 = '' OR datetime(o.observed_at) >= datetime(?2))";

struct Sighting {
  base::Time at;
  int64_t power = 0;
};

// The strongest sighting of each game day (the newest of equals), oldest day first.
std::vector<Sighting> DailyPeaks(const std::vector<Sighting>& sorted) {
  std::vector<Sighting> out;
  int64_t day = 0;
  for (const Sighting& s : sorted) {
    const int64_t d = observe::GameDays(s.at);
    // The input must be sorted by time, so that the sightings of one game day lie together. Powers
    // 5, 9, 9, 7 on one day leave the second 9.
    if (out.empty() || d != day) {
      out.push_back(s);
      day = d;
    } else if (s.power >= out.back().power) {
      out.back() = s;
    }
  }
  return out;
}

}  // namespace

base::Result<PowerHistory> ReadPowerHistory(Store& store, const base::Context& ctx, std::string_view owner_uid) {
  auto season = store.SeasonStartedAt(ctx);
  if (!season) return base::WrapFail("read season marker", season.error());
  auto stmt = store.db().Prepare(kSightings);
  if (!stmt) return base::WrapFail("read power history", stmt.error());
  // A blank marker trims to an empty string, which switches the season bound off in the query.
  stmt->Bind(1, owner_uid).Bind(2, base::TrimSpace(*season));

  std::map<int64_t, std::vector<Sighting>> by_slot;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::WrapFail("read power history", row.error());
    if (!*row) break;
    auto at = base::ParseRfc3339(stmt->TextView(0));
    if (!at) continue;
    by_slot[stmt->Int(1)].push_back({*at, stmt->Int(2)});
  }

  PowerHistory out;
  out.uid = std::string(owner_uid);
  for (auto& [slot, sightings] : by_slot) {
    // The query has no ORDER BY, so time order is made here on the parsed times; DailyPeaks
    // depends on it.
    std::stable_sort(sightings.begin(), sightings.end(), [](const Sighting& a, const Sighting& b) { return a.at < b.at; });
    SquadPowerHistory squad;
    squad.slot = slot;
    if (sightings.size() > kMaxPowerPointsPerSquad) {
      sightings = DailyPeaks(sightings);
      squad.daily = true;
      // 321 daily peaks lose their 21 oldest, while 301 sightings within one day shrink to a
      // single point and skip this.
      if (sightings.size() > kMaxPowerPointsPerSquad)
        sightings.erase(sightings.begin(), sightings.end() - kMaxPowerPointsPerSquad);
    }
    squad.points.reserve(sightings.size());
    for (const Sighting& s : sightings) squad.points.push_back({base::FormatRfc3339Nano(s.at), s.power});
    out.squads.push_back(std::move(squad));
  }
  return out;
}

void WriteJson(base::JsonWriter& w, const PowerHistory& v) {
  w.BeginObject().Field("uid", v.uid);
  w.Key("squads").BeginArray();
  for (const SquadPowerHistory& s : v.squads) {
    w.BeginObject().Field("slot", s.slot);
    w.Key("points").BeginArray();
    for (const PowerPoint& p : s.points) w.BeginObject().Field("at", p.at).Field("power", p.power).EndObject();
    w.EndArray();
    if (s.daily) w.Field("daily", true);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace ostvald::storage

#include "storage/alliance_trend.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "observe/game_calendar.h"

namespace ostvald::storage {
namespace {

constexpr int64_t kWeekSeconds = 7 * 86400;

// A season of sightings is hundreds of thousands of rows, and the observations hold their
// stored lines: a read of them walks most of the file, and a join of each with its formation
// looks each one up by its text id. So the trend reads two narrow lists from two indexes that
// hold every column it needs, both in the order of the id, and merges them: the formations of
// the squad slots (sorting them instead took SQLite longer than the rest of the trend), and
// the sightings. The sighting index also serves the formation lists, which look up the owner
// and time of thousands of observations by id (OSTVALD_SIGHTING_INDEX).
constexpr const char* kTrendIndexes =
    "CREATE INDEX IF NOT EXISTS " OSTVALD_SIGHTING_INDEX " ON observations(id, owner_uid, observed_at, power);"
    "CREATE INDEX IF NOT EXISTS formations_squad_idx ON formations(observation_id, squad_slot, power);";
constexpr const char* kSquadFormations =
    "SELECT observation_id, squad_slot, power FROM formations INDEXED BY formations_squad_idx"
    " WHERE observation_id IS NOT NULL AND squad_slot BETWEEN 1 AND 4 ORDER BY observation_id";
// The season's filter is applied to the parsed times (to the second, as SQLite's datetime()
// compares), unless the marker reads only to SQLite: run on every row, datetime() took a
// fifth of the trend's time.
constexpr const char* kOwnedSightings =
    "SELECT id, rowid, observed_at, owner_uid, power FROM observations INDEXED BY " OSTVALD_SIGHTING_INDEX
    " WHERE id IS NOT NULL AND owner_uid > '' AND (?1 = '' OR datetime(observed_at) >= datetime(?1)) ORDER BY id";
constexpr const char* kPlayerNames = "SELECT uid, COALESCE(name, '') FROM players";

// A season holds hundreds of thousands of sightings of a few thousand squads: each squad is
// named once, by its number in `SquadSightings::squads`, and the sightings are small to sort.
struct SquadKey {
  std::string uid;
  int64_t slot = 0;
};

struct SquadSighting {
  base::Time at;
  int64_t rowid = 0;  // sightings of one instant in the order they were stored
  int64_t power = 0;
  uint32_t squad = 0;
};

struct SquadSightings {
  std::vector<SquadKey> squads;
  std::vector<SquadSighting> seen;  // oldest first
};

std::string GameDayText(int64_t day) { return observe::MondayKey(base::Time::FromCivil(base::CivilFromDays(day), 12)); }

base::Result<SquadSightings> ReadSquadSightings(Store& store, std::string_view season) {
  auto squads = store.db().Prepare(kSquadFormations);
  if (!squads) return std::unexpected(squads.error());
  auto sightings = store.db().Prepare(kOwnedSightings);
  if (!sightings) return std::unexpected(sightings.error());
  std::optional<int64_t> since;  // the season's start in seconds, when it parses here
  if (auto at = base::ParseRfc3339(season)) since = at->UnixSeconds();
  sightings->Bind(1, since ? std::string_view() : season);
  SquadSightings out;
  // By owner, the numbers of its squads 1-4 (+1; 0: none yet); looked up by the row's text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::array<uint32_t, 4>, TextHash, std::equal_to<>> squad_of;
  // Both lists ascend by id (SQLite's text order is the bytes', as string_view compares them).
  auto squad = squads->Step();
  auto sighting = sightings->Step();
  for (;;) {
    if (!squad) return std::unexpected(squad.error());
    if (!sighting) return std::unexpected(sighting.error());
    if (!*squad || !*sighting) break;
    const int order = squads->TextView(0).compare(sightings->TextView(0));
    if (order < 0) {
      squad = squads->Step();
      continue;
    }
    if (order > 0) {
      sighting = sightings->Step();
      continue;
    }
    // The formation's power, else the observation's.
    const int64_t power = !squads->IsNull(2) ? squads->Int(2) : sightings->IsNull(4) ? 0 : sightings->Int(4);
    if (power > 0) {
      auto at = base::ParseRfc3339(sightings->TextView(2));
      if (at && (!since || at->UnixSeconds() >= *since)) {
        const int64_t slot = squads->Int(1);
        auto owner = squad_of.find(sightings->TextView(3));
        if (owner == squad_of.end())
          owner = squad_of.emplace(std::string(sightings->TextView(3)), std::array<uint32_t, 4>{}).first;
        uint32_t& number = owner->second[size_t(slot - 1)];
        if (number == 0) {
          out.squads.push_back({owner->first, slot});
          number = uint32_t(out.squads.size());
        }
        out.seen.push_back({*at, sightings->Int(1), power, number - 1});
      }
    }
    squad = squads->Step();
    sighting = sightings->Step();
  }
  std::sort(out.seen.begin(), out.seen.end(), [](const SquadSighting& a, const SquadSighting& b) {
    return a.at != b.at ? a.at < b.at : a.rowid < b.rowid;
  });
  return out;
}

}  // namespace

base::Status EnsureAllianceTrendSchema(sqlite::Connection& db) { return db.ExecScript(kTrendIndexes); }

base::Result<AllianceTrend> ReadAllianceTrend(Store& store, const base::Context& ctx, base::Time now) {
  auto season = store.SeasonStartedAt(ctx);
  if (!season) return base::WrapFail("read season marker", season.error());
  auto sightings = ReadSquadSightings(store, base::TrimSpace(*season));
  if (!sightings) return base::WrapFail("read alliance trend", sightings.error());
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());

  AllianceTrend out;
  const base::Time week_ago = base::Time::FromUnix(now.UnixSeconds() - kWeekSeconds, 0);
  struct Squad {
    int64_t power = 0;  // 0: not seen yet (a sighting without power is not kept)
    base::Time at;
    int64_t week_ago_power = 0;
  };
  std::vector<Squad> squads(sightings->squads.size());  // the newest power up to the day being summed
  int64_t total = 0, counted = 0;
  const auto close_day = [&](int64_t day) { out.days.push_back({GameDayText(day), total, counted}); };
  int64_t day = 0;
  bool started = false;
  for (const SquadSighting& s : sightings->seen) {
    const int64_t d = observe::GameDays(s.at);
    // The days before this sighting's are complete; one without a sighting carries the
    // totals of the day before.
    if (started) for (; day < d; ++day) close_day(day);
    started = true;
    day = d;
    Squad& sq = squads[s.squad];
    if (sq.power == 0) ++counted;
    total += s.power - sq.power;
    sq.power = s.power;
    sq.at = s.at;
    if (s.at <= week_ago) sq.week_ago_power = s.power;
  }
  if (!sightings->seen.empty()) {
    const int64_t today = std::max(day, observe::GameDays(now));
    for (; day <= today; ++day) close_day(day);
  }
  if (out.days.size() > kMaxTrendDays) out.days.erase(out.days.begin(), out.days.end() - kMaxTrendDays);

  std::unordered_map<std::string, std::string> names;
  auto players = store.db().Prepare(kPlayerNames);
  if (!players) return base::WrapFail("read player names", players.error());
  for (;;) {
    auto row = players->Step();
    if (!row) return base::WrapFail("read player names", row.error());
    if (!*row) break;
    names.emplace(players->Text(0), players->Text(1));
  }
  out.squads.reserve(squads.size());
  for (size_t i = 0; i < squads.size(); ++i) {
    const SquadKey& key = sightings->squads[i];
    const auto name = names.find(key.uid);
    out.squads.push_back({key.uid, name == names.end() ? std::string() : name->second, key.slot, squads[i].power,
                          base::FormatRfc3339Nano(squads[i].at), squads[i].week_ago_power});
  }
  // Strongest first; equal ones by owner and slot.
  std::sort(out.squads.begin(), out.squads.end(), [](const SquadTrend& a, const SquadTrend& b) {
    if (a.power != b.power) return a.power > b.power;
    return a.uid != b.uid ? a.uid < b.uid : a.slot < b.slot;
  });
  return out;
}

void WriteJson(base::JsonWriter& w, const AllianceTrend& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.EndObject();
}

void WriteFields(base::JsonWriter& w, const AllianceTrend& v) {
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
  w.EndArray();
}

}  // namespace ostvald::storage

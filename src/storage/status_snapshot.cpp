#include "storage/status_snapshot.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "base/json_writer.h"
#include "base/text.h"
#include "observe/formation.h"
#include "storage/alliance_trend.h"
#include "storage/season_best.h"
#include "storage/snapshot.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using observe::Observation;

namespace {

// The same rows as the snapshot's current-formation list, without their stored lines.
constexpr const char* kCurrentFormationIds =
    "SELECT o.id, COALESCE(p.hq_level,0), o.owner_uid, o.observed_at FROM current_formations c"
    " JOIN observations o INDEXED BY " OSTVALD_SIGHTING_INDEX " ON o.id = c.observation_id"
    " LEFT JOIN players p ON p.uid = o.owner_uid"
    " WHERE c.squad_slot BETWEEN 1 AND 4 ORDER BY datetime(c.updated_at) DESC";

// The strongest formation per (owner, slot) since the season marker, as in
// BestFormationsSince; the newest-first order is applied to the cards' own times.
constexpr const char* kSeasonBestIds =
    "SELECT o.id, COALESCE(p.hq_level,0), o.owner_uid, o.observed_at FROM ("
    " SELECT id FROM ("
    "  SELECT o.id, row_number() OVER (PARTITION BY o.owner_uid, f.squad_slot"
    "   ORDER BY COALESCE(f.power, o.power, 0) DESC, datetime(o.observed_at) DESC) AS rn"
    "  FROM observations o JOIN formations f ON f.observation_id = o.id"
    "  WHERE f.squad_slot BETWEEN 1 AND 4 AND o.owner_uid IS NOT NULL AND o.owner_uid <> ''"
    "   AND datetime(o.observed_at) >= datetime(?))"
    " WHERE rn = 1) best"
    " JOIN observations o ON o.id = best.id LEFT JOIN players p ON p.uid = o.owner_uid";

// The same list from the table the maintenance keeps (season_best.h).
constexpr const char* kSeasonBestTableIds =
    "SELECT o.id, COALESCE(p.hq_level,0), o.owner_uid, o.observed_at FROM season_best b"
    " JOIN observations o INDEXED BY " OSTVALD_SIGHTING_INDEX " ON o.id = b.observation_id"
    " LEFT JOIN players p ON p.uid = o.owner_uid";

constexpr const char* kStoredLine = "SELECT raw_json FROM observations WHERE id = ?";

struct Listed {
  std::shared_ptr<const FormationCard> card;
  int64_t player_hq_level = 0;
  int64_t seconds = 0;  // the observation time in whole seconds, for the season order
};

struct Peak {
  int64_t power = 0;
  bool verified = false;
};
using Peaks = std::map<std::pair<std::string, int64_t>, Peak>;

// The verified peaks by (owner, slot), as AttachConfirmedPeaks reads them.
Result<Peaks> ReadPeaks(sqlite::Connection& db) {
  auto stmt = db.Prepare("SELECT owner_uid, squad_slot, power, verified FROM confirmed_hwm WHERE verified = 1");
  if (!stmt) return std::unexpected(stmt.error());
  Peaks peaks;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return peaks;
    peaks[{stmt->Text(0), stmt->Int(1)}] = {stmt->Int(2), stmt->Int(3) == 1};
  }
}

// A row of a formation list before its card is known: its observation, the player's HQ
// level, its owner and its time.
struct Row {
  std::string id;
  int64_t hq = 0;
  std::string owner;
  int64_t seconds = 0;
  bool timed = false;  // the stored time parses
};

Result<std::vector<Row>> ReadRows(sqlite::Statement& stmt) {
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    Row r{stmt.Text(0), stmt.Int(1), stmt.Text(2)};
    if (auto t = base::ParseRfc3339(stmt.TextView(3))) {
      r.seconds = t->UnixSeconds();
      r.timed = true;
    }
    rows.push_back(std::move(r));
  }
}

// The card of observation `id`: the one already used or known, else rendered from its stored
// line. A line that does not decode gives an empty card (left out of the lists, as the
// snapshot leaves it out, and not decoded again); a line removed since the list was read, null.
Result<std::shared_ptr<const FormationCard>> CardOf(sqlite::Statement& line, const std::string& id,
                                                    const FormationCards& known, FormationCards& used) {
  if (auto it = used.find(id); it != used.end()) return it->second;
  std::shared_ptr<const FormationCard> card;
  if (auto it = known.find(id); it != known.end()) {
    card = it->second;
  } else {
    line.Reset();
    line.Bind(1, id);
    auto found = line.Step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::shared_ptr<const FormationCard>();
    auto o = observe::ParseObservationLine(line.TextView(0));
    card = o ? std::make_shared<const FormationCard>(MakeFormationCard(std::move(*o)))
             : std::make_shared<const FormationCard>();
  }
  used.emplace(id, card);
  return card;
}

// Renders `rows` as cards, those not yet known from their stored lines.
base::Status ReadListed(sqlite::Connection& db, const std::vector<Row>& rows, const FormationCards& known,
                        FormationCards& used, std::vector<Listed>& out) {
  auto line = db.Prepare(kStoredLine);
  if (!line) return std::unexpected(line.error());
  for (const Row& r : rows) {
    auto card = CardOf(*line, r.id, known, used);
    if (!card) return std::unexpected(card.error());
    if (!*card || (*card)->json.empty()) continue;
    out.push_back({*card, r.hq, r.seconds});
  }
  return {};
}

// The rows of the current formations, or of the season's best since `since`.
Result<std::vector<Row>> ReadFormationRows(sqlite::Connection& db, const std::string& since, bool season) {
  if (!season) {
    auto stmt = db.Prepare(kCurrentFormationIds);
    if (!stmt) return std::unexpected(stmt.error());
    return ReadRows(*stmt);
  }
  // The table holds the list unless the marker moved since this store was last opened.
  auto table = SeasonBestCurrent(db, since);
  if (!table) return std::unexpected(table.error());
  auto stmt = db.Prepare(*table ? kSeasonBestTableIds : kSeasonBestIds);
  if (!stmt) return std::unexpected(stmt.error());
  if (!*table) stmt->Bind(1, since);
  return ReadRows(*stmt);
}

// The card with the fields that depend on other rows: the player's HQ level when the
// observation has none, and the slot's verified peak.
void WriteCard(base::JsonWriter& w, const Listed& l, const Peaks& peaks) {
  const FormationCard& c = *l.card;
  base::JsonWriter extra;
  extra.BeginObject();
  const int64_t hq = c.line_hq_level != 0      ? c.line_hq_level
                   : l.player_hq_level != 0 ? l.player_hq_level
                                            : c.tree_hq_level;
  if (hq != 0) extra.Field("ownerHqLevel", hq);
  if (auto it = peaks.find({c.owner_uid, c.squad_slot}); it != peaks.end()) {
    if (it->second.power != 0) extra.Field("confirmedPower", it->second.power);
    if (it->second.verified) extra.Field("confirmedVerified", true);
  }
  extra.EndObject();
  const std::string fields = extra.Take();
  if (fields.size() <= 2) {
    w.Raw(c.json);
    return;
  }
  // Both are objects: "{a}" and "{b…}" join as "{a,b…}".
  std::string joined = fields.substr(0, fields.size() - 1);
  if (c.json.size() > 2) joined += ',';
  joined.append(c.json, 1);
  w.Raw(joined);
}

}  // namespace

FormationCard MakeFormationCard(Observation o) {
  FormationCard c;
  c.line_hq_level = o.owner_hq_level;
  observe::EnrichObservation(&o);
  if (c.line_hq_level == 0) c.tree_hq_level = o.owner_hq_level;
  c.owner_uid = o.owner_uid;
  c.squad_slot = o.squad_slot;
  c.formation_source = o.formation_source;
  if (c.formation_source.empty()) {
    Observation copy = o;
    observe::ClassifyFormationSource(&copy);
    c.formation_source = copy.formation_source;
  }
  base::JsonWriter w;
  auto text = [&w](const char* key, const std::string& v) {
    if (!v.empty()) w.Field(key, v);
  };
  auto number = [&w](const char* key, int64_t v) {
    if (v != 0) w.Field(key, v);
  };
  // The keys of the observation line, for what the rally view, the squad cards and the power
  // history draw.
  w.BeginObject();
  w.Field("timestamp", base::FormatRfc3339Nano(o.timestamp));
  text("ownerUid", o.owner_uid);
  text("ownerName", o.owner_name);
  number("playerServer", o.player_server);
  text("ownerIcon", o.owner_icon);
  number("ownerIconVer", o.owner_icon_ver);
  text("allianceName", o.alliance_name);
  text("allianceAbbr", o.alliance_abbr);
  text("allianceIcon", o.alliance_icon);
  text("uuid", o.uuid);
  text("teamUuid", o.team_uuid);
  number("marchTarget", o.march_target);
  number("status", o.status);
  number("power", o.power);
  number("squadSlot", o.squad_slot);
  number("formationPreset", o.formation_preset);
  number("droneType", o.drone_type);
  number("droneLevel", o.drone_level);
  if (o.dominator_present) w.Field("dominatorPresent", true);
  number("dominatorType", o.dominator_type);
  number("dominatorLevel", o.dominator_level);
  if (!o.heroes.empty()) {
    w.Key("heroes").BeginArray();
    for (const observe::Hero& h : o.heroes) {
      w.BeginObject();
      observe::WriteHeroCore(w, h);
      if (h.stars != 0) w.Field("stars", h.stars);
      if (h.star_progress != 0) w.Field("starProgress", h.star_progress);
      w.EndObject();
    }
    w.EndArray();
  }
  text("formationSource", c.formation_source);
  text("marchKind", o.march_kind);
  if (o.is_truck) w.Field("isTruck", true);
  w.EndObject();
  c.json = w.Take();
  return c;
}

namespace {

// The header of the snapshot: who, how much and since when.
struct Header {
  observe::Identity identity;
  int64_t observation_count = 0, unique_players = 0, formations = 0;
  std::string season_started_at;
  std::string since;  // the marker without surrounding blanks
};

// The header fields are best effort: a page without them still shows the formations.
Header ReadHeader(Store& store, const base::Context& ctx) {
  sqlite::Connection& db = store.db();
  Header h;
  if (auto id = store.GetIdentity(ctx)) h.identity = *id;
  h.observation_count = CountRows(db, "SELECT COUNT(*) FROM observations");
  h.unique_players = CountRows(db, "SELECT COUNT(*) FROM players");
  h.formations = CountRows(db, "SELECT COUNT(*) FROM formations");
  if (auto season = store.SeasonStartedAt(ctx)) h.season_started_at = *season;
  h.since = std::string(base::TrimSpace(h.season_started_at));
  return h;
}

void WriteHeader(base::JsonWriter& w, const Header& h) {
  w.Key("identity").Raw(observe::IdentityJson(h.identity));
  w.Field("observationCount", h.observation_count);
  w.Field("uniquePlayers", h.unique_players);
  w.Field("formations", h.formations);
}

// The rows the rally view lists with its season filter on: the season's best when there are
// any; else the current formations seen since a marker that reads as a time (rows without a
// readable time dropped); else every current formation.
template <typename T, typename Time>
std::vector<T> SinceMarker(const std::vector<T>& current, const std::string& since, Time time_of) {
  auto start = base::ParseRfc3339(since);
  if (!start) return current;
  std::vector<T> kept;
  for (const T& r : current) {
    const auto [timed, seconds] = time_of(r);
    if (timed && seconds >= start->UnixSeconds()) kept.push_back(r);
  }
  return kept;
}

// What the rally view counts over one of its lists: the squads, their players and, per squad
// slot, the squads by source.
void WriteRallySummary(base::JsonWriter& w, const std::vector<Listed>& rows) {
  static constexpr const char* kSources[] = {"march", "rally", "truck", "home", "gather", "scout"};
  std::array<std::array<int64_t, 6>, 5> counts{};
  std::set<std::string> players;
  for (const Listed& l : rows) {
    players.insert(l.card->owner_uid);
    if (l.card->squad_slot < 1 || l.card->squad_slot > 4) continue;
    const std::string source = base::LowerAscii(l.card->formation_source);
    size_t i = 0;  // a source of none, or one the view does not know, counts as a march
    while (i < 6 && source != kSources[i]) ++i;
    ++counts[size_t(l.card->squad_slot)][i < 6 ? i : 0];
  }
  w.BeginObject().Field("squads", int64_t(rows.size())).Field("players", int64_t(players.size()));
  w.Key("slots").BeginArray();
  for (int slot = 1; slot <= 4; ++slot) {
    w.BeginObject();
    for (size_t i = 0; i < 6; ++i) w.Field(kSources[i], counts[size_t(slot)][i]);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

Result<StatusSnapshot> ReadStatusSnapshot(Store& store, const base::Context& ctx, FormationCards& cards) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  sqlite::Connection& db = store.db();
  const Header h = ReadHeader(store, ctx);

  FormationCards used;
  std::vector<Listed> current, season;
  {
    auto rows = ReadFormationRows(db, h.since, false);
    if (!rows) return base::WrapFail("read current formations", rows.error());
    if (auto st = ReadListed(db, *rows, cards, used, current); !st)
      return base::WrapFail("read current formations", st.error());
  }
  if (!h.since.empty()) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto rows = ReadFormationRows(db, h.since, true);
    if (!rows) return base::WrapFail("read season formations", rows.error());
    if (auto st = ReadListed(db, *rows, cards, used, season); !st)
      return base::WrapFail("read season formations", st.error());
  }
  cards = std::move(used);
  auto peaks = ReadPeaks(db);
  if (!peaks) return base::WrapFail("attach peaks", peaks.error());

  std::array<SquadSourceStats, 5> stats{};
  int64_t trusted_peaks = 0;
  for (const Listed& l : current) {
    CountSquadSource(stats, l.card->squad_slot, l.card->formation_source);
    auto it = peaks->find({l.card->owner_uid, l.card->squad_slot});
    if (it != peaks->end() && it->second.verified && it->second.power > 0) ++trusted_peaks;
  }
  // The card's time is the stored time of its row.
  const std::vector<Listed> season_shown =
      !season.empty() ? season
                      : SinceMarker(current, h.since, [](const Listed& l) {
                          const std::string& j = l.card->json;
                          const size_t start = j.find("\"timestamp\":\"");
                          const size_t end = start == std::string::npos ? start : j.find('"', start + 13);
                          if (end == std::string::npos) return std::pair<bool, int64_t>{false, 0};
                          auto t = base::ParseRfc3339(std::string_view(j).substr(start + 13, end - start - 13));
                          return std::pair<bool, int64_t>{bool(t), t ? t->UnixSeconds() : 0};
                        });

  base::JsonWriter w;
  w.BeginObject();
  WriteHeader(w, h);
  w.Key("squadSources").BeginArray();
  for (const SquadSourceStats& s : stats) WriteJson(w, s);
  w.EndArray();
  if (!h.season_started_at.empty()) w.Field("seasonStartedAt", h.season_started_at);
  w.Field("trustedPeaks", trusted_peaks);
  w.Key("rally").BeginObject();
  w.Key("all");
  WriteRallySummary(w, current);
  w.Key("season");
  WriteRallySummary(w, season_shown);
  w.EndObject();
  w.EndObject();
  return StatusSnapshot{w.Take(), h.observation_count > 0 || !current.empty()};
}

Result<StatusSnapshot> ReadStatusHeader(Store& store, const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  const Header h = ReadHeader(store, ctx);
  const int64_t current = CountRows(store.db(), "SELECT COUNT(*) FROM current_formations WHERE squad_slot BETWEEN 1 AND 4");
  base::JsonWriter w;
  w.BeginObject();
  WriteHeader(w, h);
  if (!h.season_started_at.empty()) w.Field("seasonStartedAt", h.season_started_at);
  w.Field("pending", true);
  w.EndObject();
  return StatusSnapshot{w.Take(), h.observation_count > 0 || current > 0};
}

Result<bool> WarmFormationCards(Store& store, const base::Context& ctx, FormationCards& cards, CardWarmup& warmup,
                                std::chrono::milliseconds budget, const std::function<bool()>& give_way) {
  const auto start = std::chrono::steady_clock::now();
  sqlite::Connection& db = store.db();
  // The lists are read once, by the first unit: read again by every unit, they took most of
  // the warm-up's time. A formation stored meanwhile is decoded by the snapshot that follows.
  if (!warmup.listed) {
    std::string marker;
    if (auto at = store.SeasonStartedAt(ctx)) marker = *at;
    const std::string since(base::TrimSpace(marker));
    for (bool season : {false, true}) {
      if (season && since.empty()) break;
      auto rows = ReadFormationRows(db, since, season);
      if (!rows) return base::WrapFail("read formations", rows.error());
      for (Row& r : *rows)
        if (!cards.contains(r.id)) warmup.ids.push_back(std::move(r.id));
    }
    warmup.listed = true;
  }
  auto line = db.Prepare(kStoredLine);
  if (!line) return std::unexpected(line.error());
  size_t decoded = 0;
  for (; warmup.next < warmup.ids.size(); ++warmup.next) {
    const std::string& id = warmup.ids[warmup.next];
    if (cards.contains(id)) continue;
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (++decoded % 16 == 0 && (std::chrono::steady_clock::now() - start >= budget || (give_way && give_way())))
      return false;
    if (auto card = CardOf(*line, id, {}, cards); !card) return std::unexpected(card.error());
  }
  return true;
}

Result<FormationPage> ReadFormationPage(Store& store, const base::Context& ctx, const FormationCards& known,
                                        bool season, PageRange range) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  sqlite::Connection& db = store.db();
  std::string marker;
  if (auto at = store.SeasonStartedAt(ctx)) marker = *at;
  const std::string since(base::TrimSpace(marker));
  std::vector<Row> rows;
  if (season && !since.empty()) {
    auto best = ReadFormationRows(db, since, true);
    if (!best) return base::WrapFail("read season formations", best.error());
    rows = std::move(*best);
  }
  // The current formations only where the season's best leave the page empty: a season's
  // page of squads reads one list of thousands, not two.
  if (rows.empty()) {
    auto current = ReadFormationRows(db, since, false);
    if (!current) return base::WrapFail("read current formations", current.error());
    rows = season ? SinceMarker(*current, since, [](const Row& r) { return std::pair<bool, int64_t>{r.timed, r.seconds}; })
                  : std::move(*current);
  }

  // The owners' groups, newest sighting first; the first row of an owner opens its group.
  std::map<std::string, size_t> group_of;
  struct Group {
    int64_t newest = std::numeric_limits<int64_t>::min();
    std::vector<const Row*> rows;
  };
  std::vector<Group> groups;
  for (const Row& r : rows) {
    auto [it, added] = group_of.emplace(r.owner, groups.size());
    if (added) groups.emplace_back();
    Group& g = groups[it->second];
    g.rows.push_back(&r);
    if (r.timed) g.newest = std::max(g.newest, r.seconds);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.newest > b.newest; });
  if (auto st = CheckRange(range, int64_t(groups.size())); !st) return std::unexpected(st.error());

  std::vector<Row> page_rows;
  const size_t end = size_t(std::min(int64_t(groups.size()), range.offset + range.limit));
  for (size_t g = size_t(range.offset); g < end; ++g)
    for (const Row* r : groups[g].rows) page_rows.push_back(*r);
  FormationCards used;
  std::vector<Listed> listed;
  if (auto st = ReadListed(db, page_rows, known, used, listed); !st) return base::WrapFail("read formation page", st.error());
  auto peaks = ReadPeaks(db);
  if (!peaks) return base::WrapFail("attach peaks", peaks.error());

  FormationPage page;
  page.total = int64_t(groups.size());
  page.rows = int64_t(rows.size());
  page.cards = std::move(used);
  base::JsonWriter w;
  w.BeginArray();
  for (const Listed& l : listed) WriteCard(w, l, *peaks);
  w.EndArray();
  page.items = w.Take();
  return page;
}

}  // namespace ostvald::storage

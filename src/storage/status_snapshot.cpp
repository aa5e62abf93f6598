#include "storage/status_snapshot.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "base/text.h"
#include "observe/formation.h"
#include "storage/season_best.h"
#include "storage/snapshot.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using observe::Observation;

namespace {

// The same rows as the snapshot's current-formation list, without their stored lines.
constexpr const char* kCurrentFormationIds =
    "SELECT o.id, COALESCE(p.hq_level,0) FROM current_formations c"
    " JOIN observations o ON o.id = c.observation_id"
    " LEFT JOIN players p ON p.uid = o.owner_uid"
    " WHERE c.squad_slot BETWEEN 1 AND 4 ORDER BY datetime(c.updated_at) DESC";

// The strongest formation per (owner, slot) since the season marker, as in
// BestFormationsSince; the newest-first order is applied to the cards' own times.
constexpr const char* kSeasonBestIds =
    "SELECT o.id, COALESCE(p.hq_level,0) FROM ("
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
    "SELECT o.id, COALESCE(p.hq_level,0) FROM season_best b"
    " JOIN observations o ON o.id = b.observation_id LEFT JOIN players p ON p.uid = o.owner_uid";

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

// Reads the (id, player HQ level) rows of `stmt` as cards, rendering those not yet known from
// their stored lines. A line that does not decode is left out, as the snapshot leaves it out,
// and remembered as such (an empty card) so it is not decoded again.
base::Status ReadListed(sqlite::Connection& db, sqlite::Statement& stmt, const FormationCards& known,
                        FormationCards& used, std::vector<Listed>& out) {
  auto line = db.Prepare(kStoredLine);
  if (!line) return std::unexpected(line.error());
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    std::string id = stmt.Text(0);
    const int64_t hq = stmt.Int(1);
    std::shared_ptr<const FormationCard> card;
    if (auto it = used.find(id); it != used.end()) {
      card = it->second;
    } else if (auto it = known.find(id); it != known.end()) {
      card = it->second;
    } else {
      line->Reset();
      line->Bind(1, id);
      auto found = line->Step();
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;  // removed since the list was read
      auto o = observe::ParseObservationLine(line->TextView(0));
      if (o) {
        card = std::make_shared<const FormationCard>(MakeFormationCard(std::move(*o)));
      } else {
        card = std::make_shared<const FormationCard>();
      }
    }
    used.emplace(std::move(id), card);
    if (card->json.empty()) continue;
    out.push_back({card, hq, 0});
  }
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

Result<StatusSnapshot> ReadStatusSnapshot(Store& store, const base::Context& ctx, FormationCards& cards) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  sqlite::Connection& db = store.db();
  observe::Identity identity;
  // The header fields are best effort: a page without them still shows the formations.
  if (auto id = store.GetIdentity(ctx)) identity = *id;
  const int64_t observation_count = CountRows(db, "SELECT COUNT(*) FROM observations");
  const int64_t unique_players = CountRows(db, "SELECT COUNT(*) FROM players");
  const int64_t formations = CountRows(db, "SELECT COUNT(*) FROM formations");
  std::string season_started_at;
  if (auto season = store.SeasonStartedAt(ctx)) season_started_at = *season;
  const std::string since(base::TrimSpace(season_started_at));

  FormationCards used;
  std::vector<Listed> current, season;
  {
    auto stmt = db.Prepare(kCurrentFormationIds);
    if (!stmt) return base::WrapFail("read current formations", stmt.error());
    if (auto st = ReadListed(db, *stmt, cards, used, current); !st)
      return base::WrapFail("read current formations", st.error());
  }
  if (!since.empty()) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The table holds the list unless the marker moved since this store was last opened.
    auto table = SeasonBestCurrent(db, since);
    if (!table) return base::WrapFail("read season formations", table.error());
    auto stmt = db.Prepare(*table ? kSeasonBestTableIds : kSeasonBestIds);
    if (!stmt) return base::WrapFail("read season formations", stmt.error());
    if (!*table) stmt->Bind(1, since);
    if (auto st = ReadListed(db, *stmt, cards, used, season); !st)
      return base::WrapFail("read season formations", st.error());
    for (Listed& l : season) {
      // The card's time is its own first field.
      const std::string& j = l.card->json;
      const size_t start = j.find("\"timestamp\":\"");
      const size_t end = start == std::string::npos ? start : j.find('"', start + 13);
      if (end != std::string::npos) l.seconds = ParseRfc3339(std::string_view(j).substr(start + 13, end - start - 13)).UnixSeconds();
    }
    std::stable_sort(season.begin(), season.end(), [](const Listed& a, const Listed& b) { return a.seconds > b.seconds; });
  }
  cards = std::move(used);
  auto peaks = ReadPeaks(db);
  if (!peaks) return base::WrapFail("attach peaks", peaks.error());

  std::array<SquadSourceStats, 5> stats{};
  for (const Listed& l : current) CountSquadSource(stats, l.card->squad_slot, l.card->formation_source);

  base::JsonWriter w;
  w.BeginObject();
  w.Key("identity").Raw(observe::IdentityJson(identity));
  w.Field("observationCount", observation_count);
  w.Field("uniquePlayers", unique_players);
  w.Field("formations", formations);
  w.Key("observations");
  if (current.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Listed& l : current) WriteCard(w, l, *peaks);
    w.EndArray();
  }
  if (!season.empty()) {
    w.Key("seasonObservations").BeginArray();
    for (const Listed& l : season) WriteCard(w, l, *peaks);
    w.EndArray();
  }
  w.Key("squadSources").BeginArray();
  for (const SquadSourceStats& s : stats) WriteJson(w, s);
  w.EndArray();
  if (!season_started_at.empty()) w.Field("seasonStartedAt", season_started_at);
  w.EndObject();
  return StatusSnapshot{w.Take(), observation_count > 0 || !current.empty()};
}

}  // namespace ostvald::storage

// The status snapshot and the two maintenance statements that keep current_formations in
// step with the stored observations on every open, for the slots whose rows changed.
#include "storage/snapshot.h"

#include "observe/formation.h"
#include "storage/store_internal.h"
#include "base/text.h"

namespace ostvald::storage {

using base::Result;
using base::Status;
using observe::Observation;

namespace {

// The slots whose rows changed since the maintenance last ran (see the opening sequence).
#define OSTVALD_IN_SCOPE(ROW)                                                                    \
  "EXISTS (SELECT 1 FROM temp.maintenance_scope s WHERE s.owner_uid = " ROW ".owner_uid"     \
  " AND s.squad_slot = " ROW ".squad_slot)"

// Current formations whose source rank was never computed (rows from before the column).
// A damaged stored line keeps rank 0 rather than failing the open.
constexpr const char* kBackfillSourceRanks =
    "UPDATE current_formations SET source_rank = ("
    "  SELECT " OSTVALD_SOURCE_RANK_SQL " FROM observations o WHERE o.id = current_formations.observation_id)"
    " WHERE source_rank = 0 AND " OSTVALD_IN_SCOPE("current_formations")
    "  AND EXISTS (SELECT 1 FROM observations o WHERE o.id = current_formations.observation_id"
    "   AND json_valid(o.raw_json))";

// The newest trustworthy sighting of a slot replaces the current formation when it is
// stronger, or when it is at least as well sourced and within 10 % of it (a real formation
// of a strong player that lost a little power). A damaged stored line is no candidate
// (json_extract would fail the whole open on it).
// The candidates are read owner by owner, each observation once, and the stored JSON only of
// those whose formation is in a slot of the scope: walking the observations once per slot of
// the scope read every stored line four times over and checked its JSON each time, which made
// this statement as slow as the import of a dense capture before it. Within a slot the
// candidates still come in the order of their rows, so a tie in the ranking goes as before.
constexpr const char* kReconcileNearPeak =
    "WITH cand AS MATERIALIZED ("
    "  SELECT o.id, o.owner_uid, f.squad_slot, o.march_uuid, o.rally_uuid, o.power, o.observed_at,"
    "   json_valid(o.raw_json) AS valid,"
    "   CASE WHEN json_valid(o.raw_json) THEN " OSTVALD_TARGET_SQL " END AS target,"
    "   CASE WHEN json_valid(o.raw_json) THEN " OSTVALD_SOURCE_RANK_SQL " END AS source_rank"
    "  FROM observations o CROSS JOIN formations f"
    "  WHERE o.owner_uid IN (SELECT owner_uid FROM temp.maintenance_scope) AND o.owner_uid <> ''"
    "   AND f.observation_id = o.id AND f.squad_slot BETWEEN 1 AND 4"
    "   AND EXISTS (SELECT 1 FROM temp.maintenance_scope s"
    "    WHERE s.owner_uid = o.owner_uid AND s.squad_slot = f.squad_slot)"
    "   AND EXISTS (SELECT 1 FROM formation_heroes h WHERE h.observation_id = o.id)),"
    " latest AS ("
    "  SELECT id, owner_uid, squad_slot, march_uuid, rally_uuid, power, observed_at, source_rank,"
    "   row_number() OVER (PARTITION BY owner_uid, squad_slot ORDER BY"
    "    CASE WHEN target IN (1,2,7,10,11,14,33,50,109,194) THEN 3 WHEN target IN (37) THEN 2"
    "     WHEN target IN (3,6) THEN 1 ELSE 0 END DESC,"
    "    source_rank DESC, observed_at DESC, power DESC) AS rank"
    "  FROM cand WHERE valid AND target IN (1,2,3,6,7,10,11,14,33,37,50,109,194))"
    " UPDATE current_formations SET observation_id = latest.id, march_uuid = latest.march_uuid,"
    "  rally_uuid = latest.rally_uuid, power = latest.power, updated_at = latest.observed_at,"
    "  source_rank = latest.source_rank"
    " FROM latest"
    " WHERE latest.rank = 1 AND latest.owner_uid = current_formations.owner_uid"
    "  AND latest.squad_slot = current_formations.squad_slot"
    "  AND latest.id <> current_formations.observation_id"
    "  AND (latest.power > current_formations.power"
    "   OR (latest.source_rank >= current_formations.source_rank"
    "    AND latest.power * 1000 >= current_formations.power * ? AND latest.power >= 1000000))";

// An observation without a power leaves the stored power alone: the column cannot be NULL.
constexpr const char* kSyncCurrentPower =
    "UPDATE current_formations SET power = ("
    "  SELECT o.power FROM observations o WHERE o.id = current_formations.observation_id)"
    " WHERE squad_slot BETWEEN 1 AND 4 AND " OSTVALD_IN_SCOPE("current_formations") " AND EXISTS ("
    "  SELECT 1 FROM observations o WHERE o.id = current_formations.observation_id"
    "   AND o.power IS NOT NULL AND o.power <> current_formations.power)";

constexpr int64_t kNearPeakPerMille = 900;

constexpr const char* kCurrentFormations =
    "SELECT o.raw_json, COALESCE(p.hq_level,0) FROM current_formations c"
    " JOIN observations o ON o.id = c.observation_id"
    " LEFT JOIN players p ON p.uid = o.owner_uid"
    " WHERE c.squad_slot BETWEEN 1 AND 4 ORDER BY datetime(c.updated_at) DESC";
constexpr const char* kCurrentFormationsLimited =
    "SELECT o.raw_json, COALESCE(p.hq_level,0) FROM current_formations c"
    " JOIN observations o ON o.id = c.observation_id"
    " LEFT JOIN players p ON p.uid = o.owner_uid"
    " WHERE c.squad_slot BETWEEN 1 AND 4 ORDER BY datetime(c.updated_at) DESC LIMIT ?";

// The ranking reads only ids, powers and times; the stored lines (a few kilobytes each) are
// read for the winners alone, not carried through the sort of a whole season.
#define OSTVALD_BEST_SINCE_SQL                                                                  \
  "SELECT o.raw_json, COALESCE(p.hq_level,0) FROM ("                                            \
  " SELECT id FROM ("                                                                           \
  "  SELECT o.id, row_number() OVER (PARTITION BY o.owner_uid, f.squad_slot"                    \
  "   ORDER BY COALESCE(f.power, o.power, 0) DESC, datetime(o.observed_at) DESC) AS rn"         \
  "  FROM observations o JOIN formations f ON f.observation_id = o.id"                         \
  "  WHERE f.squad_slot BETWEEN 1 AND 4 AND o.owner_uid IS NOT NULL AND o.owner_uid <> ''"     \
  "   AND datetime(o.observed_at) >= datetime(?))"                                              \
  " WHERE rn = 1) best"                                                                         \
  " JOIN observations o ON o.id = best.id LEFT JOIN players p ON p.uid = o.owner_uid"           \
  " ORDER BY datetime(CASE WHEN json_valid(o.raw_json) THEN json_extract(o.raw_json,'$.timestamp') END) DESC"
constexpr const char* kBestSince = OSTVALD_BEST_SINCE_SQL;
constexpr const char* kBestSinceLimited = OSTVALD_BEST_SINCE_SQL " LIMIT ?";

// Rows of (raw_json, hq_level) as observations; a row whose JSON does not decode is left out.
Status ReadObservations(sqlite::Statement& stmt, std::vector<Observation>& out) {
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto o = observe::ParseObservationLine(stmt.TextView(0));
    if (!o) continue;
    if (o->owner_hq_level == 0) o->owner_hq_level = stmt.Int(1);
    observe::EnrichObservation(&*o);
    out.push_back(std::move(*o));
  }
}

}  // namespace

int64_t CountRows(sqlite::Connection& db, const char* sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return 0;
  auto row = stmt->Step();
  return row && *row ? stmt->Int(0) : 0;
}

Status BackfillFormationSourceRanks(sqlite::Connection& db) {
  if (auto st = db.ExecScript(kBackfillSourceRanks); !st) return base::WrapFail("backfill source ranks", st.error());
  return {};
}

Status ReconcileNearPeakCurrentFormations(sqlite::Connection& db) {
  auto stmt = db.Prepare(kReconcileNearPeak);
  if (!stmt) return base::WrapFail("reconcile current formations", stmt.error());
  if (auto st = stmt->Bind(1, kNearPeakPerMille).Exec(); !st)
    return base::WrapFail("reconcile current formations", st.error());
  if (auto st = db.ExecScript(kSyncCurrentPower); !st) return base::WrapFail("sync current power", st.error());
  return {};
}

Result<std::vector<Observation>> BestFormationsSince(Store& store, const base::Context& ctx, std::string_view since,
                                                     int64_t limit) {
  const std::string from(base::TrimSpace(since));
  if (from.empty()) return std::vector<Observation>{};
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  auto stmt = store.db().Prepare(limit > 0 ? kBestSinceLimited : kBestSince);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, from);
  if (limit > 0) stmt->Bind(2, limit);
  std::vector<Observation> out;
  if (auto st = ReadObservations(*stmt, out); !st) return base::WrapFail("best formations", st.error());
  return out;
}

void FillSquadSourceStats(Snapshot& snapshot) {
  snapshot.squad_sources = {};
  for (const Observation& o : snapshot.observations) {
    if (o.squad_slot < 1 || o.squad_slot > 4) continue;
    std::string source = o.formation_source;
    if (source.empty()) {
      Observation copy = o;
      observe::ClassifyFormationSource(&copy);
      source = copy.formation_source;
    }
    CountSquadSource(snapshot.squad_sources, o.squad_slot, source);
  }
}

void CountSquadSource(std::array<SquadSourceStats, 5>& stats, int64_t squad_slot, std::string_view source) {
  if (squad_slot < 1 || squad_slot > 4) return;
  SquadSourceStats& s = stats[size_t(squad_slot)];
  ++s.all;
  if (source == "scout" || source == "gather" || source == "home") return;
  if (source == "truck") {
    ++s.truck;
  } else if (source == "rally") {
    ++s.rally;
    ++s.total_rm;
  } else {
    ++s.march;
    ++s.total_rm;
  }
}

SnapshotRead TakeSnapshot(Store& store, const base::Context& ctx, int64_t limit) {
  SnapshotRead out;
  Snapshot& snap = out.snapshot;
  if (auto st = ctx.Check(); !st) {
    out.status = st;
    return out;
  }
  sqlite::Connection& db = store.db();
  // The header fields are best effort: a page without them still shows the formations.
  if (auto id = store.GetIdentity(ctx)) snap.identity = *id;
  snap.observation_count = CountRows(db, "SELECT COUNT(*) FROM observations");
  snap.unique_players = CountRows(db, "SELECT COUNT(*) FROM players");
  snap.formations = CountRows(db, "SELECT COUNT(*) FROM formations");
  if (auto season = store.SeasonStartedAt(ctx)) snap.season_started_at = *season;

  auto fail = [&out](std::string_view what, const base::Error& e) {
    out.status = base::WrapFail(what, e);
    return out;
  };
  {
    auto stmt = db.Prepare(limit > 0 ? kCurrentFormationsLimited : kCurrentFormations);
    if (!stmt) return fail("read current formations", stmt.error());
    if (limit > 0) stmt->Bind(1, limit);
    if (auto st = ReadObservations(*stmt, snap.observations); !st) return fail("read current formations", st.error());
  }
  if (auto st = store.AttachConfirmedPeaks(ctx, snap.observations); !st) return fail("attach peaks", st.error());
  if (!snap.season_started_at.empty()) {
    auto season = BestFormationsSince(store, ctx, snap.season_started_at, limit);
    if (!season) return fail("read season formations", season.error());
    snap.season_observations = std::move(*season);
    if (auto st = store.AttachConfirmedPeaks(ctx, snap.season_observations); !st)
      return fail("attach season peaks", st.error());
  }
  FillSquadSourceStats(snap);
  return out;
}

void WriteJson(base::JsonWriter& w, const SquadSourceStats& v) {
  w.BeginObject();
  w.Field("march", v.march).Field("rally", v.rally).Field("truck", v.truck);
  w.Field("totalRM", v.total_rm).Field("all", v.all);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Snapshot& v) {
  w.BeginObject();
  w.Key("identity").Raw(observe::IdentityJson(v.identity));
  w.Field("observationCount", v.observation_count);
  w.Field("uniquePlayers", v.unique_players);
  w.Field("formations", v.formations);
  w.Key("observations");
  if (v.observations.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Observation& o : v.observations) w.Raw(observe::ObservationJson(o));
    w.EndArray();
  }
  if (!v.season_observations.empty()) {
    w.Key("seasonObservations").BeginArray();
    for (const Observation& o : v.season_observations) w.Raw(observe::ObservationJson(o));
    w.EndArray();
  }
  w.Key("squadSources").BeginArray();
  for (const SquadSourceStats& s : v.squad_sources) WriteJson(w, s);
  w.EndArray();
  if (!v.season_started_at.empty()) w.Field("seasonStartedAt", v.season_started_at);
  w.EndObject();
}

}  // namespace ostvald::storage

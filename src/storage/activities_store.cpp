// The canyon, desert and virus tables: their scripts and the saves and loads.
#include "storage/activities_store.h"

#include <string>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;
using base::Time;
using namespace observe;

namespace {

constexpr const char* kDesertSchema = R"sql(
CREATE TABLE IF NOT EXISTS desert_event (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  config_id INTEGER NOT NULL DEFAULT 0, battle_day TEXT NOT NULL DEFAULT '',
  season INTEGER NOT NULL DEFAULT 0, stop_signup_at TEXT NOT NULL DEFAULT '',
  team_a_period INTEGER NOT NULL DEFAULT 0, team_b_period INTEGER NOT NULL DEFAULT 0,
  team_a_open_at TEXT NOT NULL DEFAULT '', team_b_open_at TEXT NOT NULL DEFAULT '',
  had_team_2 INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS desert_time_slots (
  period INTEGER PRIMARY KEY, start_at TEXT NOT NULL DEFAULT '', end_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS desert_participants (
  uid TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', server_id INTEGER NOT NULL DEFAULT 0,
  apply INTEGER NOT NULL DEFAULT 0, team_group INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0, choose_times_json TEXT NOT NULL DEFAULT '[]',
  commander INTEGER NOT NULL DEFAULT 0, hq_level INTEGER NOT NULL DEFAULT 0,
  power INTEGER NOT NULL DEFAULT 0, army_power INTEGER NOT NULL DEFAULT 0,
  hero_power INTEGER NOT NULL DEFAULT 0, observed_at TEXT NOT NULL
);
)sql";

constexpr const char* kCanyonSchema = R"sql(
CREATE TABLE IF NOT EXISTS canyon_event (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  config_id INTEGER NOT NULL DEFAULT 0, battle_day TEXT NOT NULL DEFAULT '',
  season INTEGER NOT NULL DEFAULT 0, stage INTEGER NOT NULL DEFAULT 0,
  act_id INTEGER NOT NULL DEFAULT 0, stage_end_at TEXT NOT NULL DEFAULT '',
  team_a_period INTEGER NOT NULL DEFAULT 0, team_b_period INTEGER NOT NULL DEFAULT 0,
  team_a_open_at TEXT NOT NULL DEFAULT '', team_b_open_at TEXT NOT NULL DEFAULT '',
  matchups_json TEXT NOT NULL DEFAULT '[]', updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS canyon_time_slots (
  period INTEGER PRIMARY KEY, start_at TEXT NOT NULL DEFAULT '', end_at TEXT NOT NULL DEFAULT '',
  ready_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS canyon_participants (
  uid TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', server_id INTEGER NOT NULL DEFAULT 0,
  apply INTEGER NOT NULL DEFAULT 0, team_group INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0, choose_times_json TEXT NOT NULL DEFAULT '[]',
  hq_level INTEGER NOT NULL DEFAULT 0, power INTEGER NOT NULL DEFAULT 0,
  hero_power INTEGER NOT NULL DEFAULT 0, observed_at TEXT NOT NULL
);
)sql";

constexpr const char* kVirusSchema = R"sql(
CREATE TABLE IF NOT EXISTS virus_stats (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), uid TEXT NOT NULL DEFAULT '',
  virus_resistance INTEGER NOT NULL DEFAULT 0, lab_level INTEGER NOT NULL DEFAULT 0,
  brightness_level INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS initiator_virus (
  uid TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', virus_resistance INTEGER NOT NULL DEFAULT 0,
  team_uuid TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL
);
)sql";

Status CheckContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

std::string IntsJSON(const std::vector<int64_t>& list) {
  if (list.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (int64_t v : list) w.Int(v);
  w.EndArray();
  return w.Take();
}

std::vector<int64_t> IntsFromJSON(std::string_view text) {
  std::vector<int64_t> out;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const base::Json& v : *parsed)
    if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  return out;
}

std::string MatchupsJSON(const std::vector<CanyonMatchup>& list) {
  if (list.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const CanyonMatchup& m : list) WriteJSON(w, m);
  w.EndArray();
  return w.Take();
}

std::vector<CanyonMatchup> MatchupsFromJSON(std::string_view text) {
  std::vector<CanyonMatchup> out;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const base::Json& v : *parsed) {
    if (!v.is_object()) continue;
    ReadJSON(v, &out.emplace_back());
  }
  return out;
}

Status Exec(sqlite::Connection& db, const char* sql, auto&&... args) {
  auto stmt = db.Cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->BindAll(std::forward<decltype(args)>(args)...);
  return (*stmt)->Exec();
}

}  // namespace

Status InitDesert(sqlite::Connection& db) { return db.ExecScript(kDesertSchema); }
Status InitCanyon(sqlite::Connection& db) { return db.ExecScript(kCanyonSchema); }
Status InitVirus(sqlite::Connection& db) { return db.ExecScript(kVirusSchema); }

Status SaveCanyon(Store& store, const base::Context& ctx, CanyonSnapshot snap) {
  if (snap.participants.empty() && snap.config_id == 0 && snap.slots.empty() && snap.matchups.empty()) return {};
  if (auto st = CheckContext(ctx); !st) return st;
  if (snap.updated_at.IsZero()) snap.updated_at = base::Now();
  const std::string updated = Rfc3339OrEmpty(snap.updated_at);
  sqlite::Connection& db = store.db();
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return base::WrapFail("save canyon", tx.error());
  Status st = Exec(db,
                   "INSERT INTO canyon_event (singleton, config_id, battle_day, season, stage, act_id, stage_end_at,"
                   " team_a_period, team_b_period, team_a_open_at, team_b_open_at, matchups_json, updated_at)"
                   " VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(singleton) DO UPDATE SET"
                   " config_id = excluded.config_id, battle_day = excluded.battle_day, season = excluded.season,"
                   " stage = excluded.stage, act_id = excluded.act_id, stage_end_at = excluded.stage_end_at,"
                   " team_a_period = excluded.team_a_period, team_b_period = excluded.team_b_period,"
                   " team_a_open_at = excluded.team_a_open_at, team_b_open_at = excluded.team_b_open_at,"
                   " matchups_json = excluded.matchups_json, updated_at = excluded.updated_at",
                   snap.config_id, snap.battle_day, snap.season, snap.stage, snap.act_id, Rfc3339OrEmpty(snap.stage_end_at),
                   snap.team_a_period, snap.team_b_period, Rfc3339OrEmpty(snap.team_a_open_at),
                   Rfc3339OrEmpty(snap.team_b_open_at), MatchupsJSON(snap.matchups), updated);
  if (!st) return base::WrapFail("save canyon event", st.error());
  if (!snap.slots.empty()) {
    if (st = db.ExecScript("DELETE FROM canyon_time_slots"); !st) return base::WrapFail("save canyon slots", st.error());
    for (const CanyonTimeSlot& s : snap.slots) {
      st = Exec(db, "INSERT INTO canyon_time_slots (period, start_at, end_at, ready_at) VALUES (?, ?, ?, ?)",
                s.period, Rfc3339OrEmpty(s.start_at), Rfc3339OrEmpty(s.end_at), Rfc3339OrEmpty(s.ready_at));
      if (!st) return base::WrapFail("save canyon slots", st.error());
    }
  }
  if (!snap.participants.empty()) {
    if (st = db.ExecScript("DELETE FROM canyon_participants"); !st)
      return base::WrapFail("save canyon participants", st.error());
    for (const CanyonParticipant& p : snap.participants) {
      st = Exec(db,
                "INSERT INTO canyon_participants (uid, name, server_id, apply, team_group, state, choose_times_json,"
                " hq_level, power, hero_power, observed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                p.uid, p.name, p.server_id, p.apply, p.group, p.state, IntsJSON(p.choose_time_list), p.level, p.power,
                p.hero_power, updated);
      if (!st) return base::WrapFail("save canyon participants", st.error());
    }
  }
  if (st = tx->Commit(); !st) return base::WrapFail("save canyon", st.error());
  return {};
}

Result<CanyonSnapshot> LoadCanyon(Store& store, const base::Context& ctx) {
  if (auto st = CheckContext(ctx); !st) return std::unexpected(st.error());
  sqlite::Connection& db = store.db();
  CanyonSnapshot snap;
  {
    auto ev = db.Prepare(
        "SELECT config_id, battle_day, season, stage, act_id, stage_end_at, team_a_period, team_b_period,"
        " team_a_open_at, team_b_open_at, matchups_json, updated_at FROM canyon_event WHERE singleton = 1");
    if (!ev) return snap;
    auto row = ev->Step();
    if (!row || !*row) return snap;
    snap.config_id = ev->Int(0);
    snap.battle_day = ev->Text(1);
    snap.season = ev->Int(2);
    snap.stage = ev->Int(3);
    snap.act_id = ev->Int(4);
    snap.stage_end_at = ParseRFC3339(ev->TextView(5));
    snap.team_a_period = ev->Int(6);
    snap.team_b_period = ev->Int(7);
    snap.team_a_open_at = ParseRFC3339(ev->TextView(8));
    snap.team_b_open_at = ParseRFC3339(ev->TextView(9));
    snap.matchups = MatchupsFromJSON(ev->TextView(10));
    snap.updated_at = ParseRFC3339(ev->TextView(11));
  }
  auto slots = db.Prepare("SELECT period, start_at, end_at, ready_at FROM canyon_time_slots ORDER BY period");
  if (!slots) return std::unexpected(slots.error());
  for (;;) {
    auto row = slots->Step();
    if (!row) return base::WrapFail("load canyon slots", row.error());
    if (!*row) break;
    snap.slots.push_back(CanyonTimeSlot{slots->Int(0), ParseRFC3339(slots->TextView(1)),
                                        ParseRFC3339(slots->TextView(2)), ParseRFC3339(slots->TextView(3))});
  }
  auto people = db.Prepare(
      "SELECT uid, name, server_id, apply, team_group, state, choose_times_json, hq_level, power, hero_power"
      " FROM canyon_participants ORDER BY team_group, state, power DESC");
  if (!people) return std::unexpected(people.error());
  for (;;) {
    auto row = people->Step();
    if (!row) return base::WrapFail("load canyon participants", row.error());
    if (!*row) break;
    snap.participants.push_back(CanyonParticipant{people->Text(0), people->Text(1), people->Int(2), people->Int(3),
                                                  people->Int(4), people->Int(5), IntsFromJSON(people->TextView(6)),
                                                  people->Int(7), people->Int(8), people->Int(9)});
  }
  return snap;
}

Status SaveDesert(Store& store, const base::Context& ctx, DesertSnapshot snap) {
  if (snap.participants.empty() && snap.config_id == 0 && snap.slots.empty()) return {};
  if (auto st = CheckContext(ctx); !st) return st;
  if (snap.updated_at.IsZero()) snap.updated_at = base::Now();
  const std::string updated = Rfc3339OrEmpty(snap.updated_at);
  sqlite::Connection& db = store.db();
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return base::WrapFail("save desert", tx.error());
  Status st = Exec(db,
                   "INSERT INTO desert_event (singleton, config_id, battle_day, season, stop_signup_at,"
                   " team_a_period, team_b_period, team_a_open_at, team_b_open_at, had_team_2, updated_at)"
                   " VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(singleton) DO UPDATE SET"
                   " config_id = excluded.config_id, battle_day = excluded.battle_day, season = excluded.season,"
                   " stop_signup_at = excluded.stop_signup_at, team_a_period = excluded.team_a_period,"
                   " team_b_period = excluded.team_b_period, team_a_open_at = excluded.team_a_open_at,"
                   " team_b_open_at = excluded.team_b_open_at, had_team_2 = excluded.had_team_2,"
                   " updated_at = excluded.updated_at",
                   snap.config_id, snap.battle_day, snap.season, Rfc3339OrEmpty(snap.stop_sign_up_at), snap.team_a_period,
                   snap.team_b_period, Rfc3339OrEmpty(snap.team_a_open_at), Rfc3339OrEmpty(snap.team_b_open_at), snap.had_team2,
                   updated);
  if (!st) return base::WrapFail("save desert event", st.error());
  if (!snap.slots.empty()) {
    if (st = db.ExecScript("DELETE FROM desert_time_slots"); !st) return base::WrapFail("save desert slots", st.error());
    for (const DesertTimeSlot& s : snap.slots) {
      st = Exec(db, "INSERT INTO desert_time_slots (period, start_at, end_at) VALUES (?, ?, ?)", s.period,
                Rfc3339OrEmpty(s.start_at), Rfc3339OrEmpty(s.end_at));
      if (!st) return base::WrapFail("save desert slots", st.error());
    }
  }
  if (!snap.participants.empty()) {
    if (st = db.ExecScript("DELETE FROM desert_participants"); !st)
      return base::WrapFail("save desert participants", st.error());
    for (const DesertParticipant& p : snap.participants) {
      st = Exec(db,
                "INSERT INTO desert_participants (uid, name, server_id, apply, team_group, state, choose_times_json,"
                " commander, hq_level, power, army_power, hero_power, observed_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                p.uid, p.name, p.server_id, p.apply, p.group, p.state, IntsJSON(p.choose_time_list), p.commander,
                p.level, p.power, p.army_power, p.hero_power, updated);
      if (!st) return base::WrapFail("save desert participants", st.error());
    }
  }
  if (st = tx->Commit(); !st) return base::WrapFail("save desert", st.error());
  return {};
}

Result<DesertSnapshot> LoadDesert(Store& store, const base::Context& ctx) {
  if (auto st = CheckContext(ctx); !st) return std::unexpected(st.error());
  sqlite::Connection& db = store.db();
  DesertSnapshot snap;
  {
    auto ev = db.Prepare(
        "SELECT config_id, battle_day, season, stop_signup_at, team_a_period, team_b_period, team_a_open_at,"
        " team_b_open_at, had_team_2, updated_at FROM desert_event WHERE singleton = 1");
    if (!ev) return snap;
    auto row = ev->Step();
    if (!row || !*row) return snap;
    snap.config_id = ev->Int(0);
    snap.battle_day = ev->Text(1);
    snap.season = ev->Int(2);
    snap.stop_sign_up_at = ParseRFC3339(ev->TextView(3));
    snap.team_a_period = ev->Int(4);
    snap.team_b_period = ev->Int(5);
    snap.team_a_open_at = ParseRFC3339(ev->TextView(6));
    snap.team_b_open_at = ParseRFC3339(ev->TextView(7));
    snap.had_team2 = ev->Int(8) == 1;
    snap.updated_at = ParseRFC3339(ev->TextView(9));
  }
  auto slots = db.Prepare("SELECT period, start_at, end_at FROM desert_time_slots ORDER BY period");
  if (!slots) return std::unexpected(slots.error());
  for (;;) {
    auto row = slots->Step();
    if (!row) return base::WrapFail("load desert slots", row.error());
    if (!*row) break;
    snap.slots.push_back(
        DesertTimeSlot{slots->Int(0), ParseRFC3339(slots->TextView(1)), ParseRFC3339(slots->TextView(2))});
  }
  auto people = db.Prepare(
      "SELECT uid, name, server_id, apply, team_group, state, choose_times_json, commander, hq_level, power,"
      " army_power, hero_power FROM desert_participants ORDER BY team_group, state, power DESC");
  if (!people) return std::unexpected(people.error());
  for (;;) {
    auto row = people->Step();
    if (!row) return base::WrapFail("load desert participants", row.error());
    if (!*row) break;
    snap.participants.push_back(DesertParticipant{people->Text(0), people->Text(1), people->Int(2), people->Int(3),
                                                  people->Int(4), people->Int(5), IntsFromJSON(people->TextView(6)),
                                                  people->Int(7) == 1, people->Int(8), people->Int(9),
                                                  people->Int(10), people->Int(11)});
  }
  return snap;
}

Status SaveVirus(Store& store, const base::Context& ctx, VirusSnapshot snap) {
  if (snap.virus_resistance <= 0 && snap.lab_level <= 0 && snap.uid.empty()) return {};
  if (auto st = CheckContext(ctx); !st) return st;
  if (snap.updated_at.IsZero()) snap.updated_at = base::Now();
  Status st = Exec(store.db(),
                   "INSERT INTO virus_stats (singleton, uid, virus_resistance, lab_level, brightness_level, source,"
                   " updated_at) VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT(singleton) DO UPDATE SET"
                   " uid = excluded.uid, virus_resistance = excluded.virus_resistance,"
                   " lab_level = excluded.lab_level, brightness_level = excluded.brightness_level,"
                   " source = excluded.source, updated_at = excluded.updated_at",
                   snap.uid, snap.virus_resistance, snap.lab_level, snap.brightness_level, snap.source,
                   Rfc3339OrEmpty(snap.updated_at));
  if (!st) return base::WrapFail("save virus stats", st.error());
  return {};
}

VirusSnapshot LoadVirus(Store& store, const base::Context& ctx) {
  VirusSnapshot snap;
  if (!CheckContext(ctx)) return snap;
  auto stmt = store.db().Prepare(
      "SELECT uid, virus_resistance, lab_level, brightness_level, source, updated_at FROM virus_stats"
      " WHERE singleton = 1");
  if (!stmt) return snap;
  auto row = stmt->Step();
  if (!row || !*row) return snap;
  snap.uid = stmt->Text(0);
  snap.virus_resistance = stmt->Int(1);
  snap.lab_level = stmt->Int(2);
  snap.brightness_level = stmt->Int(3);
  snap.source = stmt->Text(4);
  snap.updated_at = ParseRFC3339(stmt->TextView(5));
  return snap;
}

Status SaveInitiatorVirus(Store& store, const base::Context& ctx, const std::vector<InitiatorVirusSnapshot>& rows) {
  if (auto st = CheckContext(ctx); !st) return st;
  for (const InitiatorVirusSnapshot& r : rows) {
    if (r.uid.empty() || r.virus_resistance <= 0) continue;
    const Time updated = r.updated_at.IsZero() ? base::Now() : r.updated_at;
    Status st = Exec(store.db(),
                     "INSERT INTO initiator_virus (uid, name, virus_resistance, team_uuid, source, updated_at)"
                     " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(uid) DO UPDATE SET"
                     " name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE initiator_virus.name END,"
                     " virus_resistance = excluded.virus_resistance, team_uuid = excluded.team_uuid,"
                     " source = excluded.source, updated_at = excluded.updated_at",
                     r.uid, r.name, r.virus_resistance, r.team_uuid, r.source, Rfc3339OrEmpty(updated));
    if (!st) return base::WrapFail(fmt::format("save initiator virus {}", r.uid), st.error());
  }
  return {};
}

InitiatorVirusRead LoadInitiatorVirus(Store& store, const base::Context& ctx) {
  InitiatorVirusRead out;
  if (auto st = CheckContext(ctx); !st) {
    out.status = st;
    return out;
  }
  auto stmt = store.db().Prepare(
      "SELECT uid, name, virus_resistance, team_uuid, source, updated_at FROM initiator_virus"
      " ORDER BY updated_at DESC");
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      out.status = base::WrapFail("load initiator virus", row.error());
      return out;
    }
    if (!*row) break;
    out.rows.push_back(InitiatorVirusSnapshot{stmt->Text(0), stmt->Text(1), stmt->Int(2), stmt->Text(3),
                                              stmt->Text(4), ParseRFC3339(stmt->TextView(5))});
  }
  return out;
}

}  // namespace ostvald::storage

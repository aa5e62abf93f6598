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

// The singleton column is the primary key and may only be 1, so the event table holds at most one
// row. Because of IF NOT EXISTS, a column added here does not reach a database that already has
// the table. The time columns without a default must be given by each insert.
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

// The names must agree with the column lists of kCanyonTable, from which the statements are built.
// Lists sit in one text column each: their default is '[]', while a save of an empty list writes
// the text null.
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

// The first table holds a single row, the second one row per uid, which is the conflict target of
// its upsert.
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

// A list as JSON text, null when it is empty.
template <typename E>
std::string ListOrNullJson(const std::vector<E>& list) {
  // This is the JSON word null as text and not an SQL NULL, which the NOT NULL columns would
  // refuse.
  if (list.empty()) return "null";
  base::JsonWriter w;
  boardjson::WriteValue(w, list);
  return w.Take();
}

// Stored lists that are not integers (floating-point ones too) are skipped.
std::vector<int64_t> IntsFromJson(std::string_view text) {
  // Text that does not parse or is no list, such as null or an empty string, gives an empty list.
  // Inside a list the other elements are dropped one by one: [1, "2", 3.5, 4] gives 1 and 4.
  std::vector<int64_t> out;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const base::Json& v : *parsed)
    if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  return out;
}

// Text that is not JSON gives an empty list and no error, so one unreadable column does not fail
// the load of the event.
std::vector<CanyonMatchup> MatchupsFromJson(std::string_view text) {
  std::vector<CanyonMatchup> out;
  auto parsed = base::ParseJson(text);
  if (parsed) boardjson::ReadValue(*parsed, &out);
  return out;
}

// The stored form of a member: times as RFC 3339 text ('' for the zero time), flags as
// 0 or 1, lists as JSON text.
int64_t Stored(int64_t v) { return v; }
// The overload is picked by the member's exact type. A plain int member would be ambiguous between
// int64_t and bool and would not compile, so integer members of the records have to be int64_t.
bool Stored(bool v) { return v; }
// Returns the record's own string without a copy; the record outlives the call that binds it.
const std::string& Stored(const std::string& v) { return v; }
std::string Stored(Time t) { return Rfc3339OrEmpty(t); }
template <typename E>
std::string Stored(const std::vector<E>& list) {
  return ListOrNullJson(list);
}

// These overloads undo Stored. They are picked by the pointer type, and since such pointers do not
// convert into each other, a member type without its own overload fails to compile.
void Load(const sqlite::Statement& row, int col, int64_t* out) { *out = row.Int(col); }
// Exactly 1 reads as true; another number, 2 for example, reads as false.
void Load(const sqlite::Statement& row, int col, bool* out) { *out = row.Int(col) == 1; }
void Load(const sqlite::Statement& row, int col, std::string* out) { *out = row.Text(col); }
void Load(const sqlite::Statement& row, int col, Time* out) { *out = ParseRfc3339(row.TextView(col)); }
void Load(const sqlite::Statement& row, int col, std::vector<int64_t>* out) { *out = IntsFromJson(row.TextView(col)); }
void Load(const sqlite::Statement& row, int col, std::vector<CanyonMatchup>* out) {
  *out = MatchupsFromJson(row.TextView(col));
}

// One column of an activity table and the member of the record it holds.
template <typename Record, typename Value>
struct Column {
  // Goes into the SQL text as it stands, so it must be a plain column name.
  const char* name;
  // A pointer to member, so the one entry serves both ways: saving reads the field through it and
  // loading writes it.
  Value Record::*member;
};
template <typename R, typename V>
constexpr Column<R, V> Col(const char* name, V R::*member) {
  // Record and value type are deduced from the member pointer, which lets one tuple mix columns of
  // different types.
  return {name, member};
}

template <typename Columns>
std::string Names(const Columns& cols, std::string_view sep = ", ") {
  std::string out;
  // The fold over the comma operator runs from left to right, so the names come out in tuple
  // order. LoadRow and ExecRow rely on that same order.
  std::apply([&](const auto&... c) { ((out += (out.empty() ? "" : std::string(sep)) + c.name), ...); }, cols);
  return out;
}

// A count of 3 gives "?, ?, ?", and 0 gives an empty text.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Kept outside ActivityTable on purpose of name lookup: inside the class its own Load would hide
// the free overloads used here.
template <typename Record, typename Columns>
void LoadRow(const sqlite::Statement& row, const Columns& cols, Record* out) {
  int col = 0;
  // The comma fold fixes the order of evaluation, so col counts 0, 1, 2 along the tuple, just as
  // Names listed the columns in the SELECT. As arguments of one call the increments would have no
  // fixed order.
  std::apply([&](const auto&... c) { (Load(row, col++, &(out->*c.member)), ...); }, cols);
}

template <typename Record, typename Columns, typename... Extra>
Status ExecRow(sqlite::Connection& db, const char* sql, const Columns& cols, const Record& r, const Extra&... extra) {
  // Binds the fields in tuple order and the extra values after them, so a statement must have its
  // extra placeholders last. Texts made by Stored live until the whole call has ended.
  return std::apply([&](const auto&... c) { return db.ExecCached(sql, Stored(r.*c.member)..., extra...); }, cols);
}

// One battle event in the store: the event row (a singleton), its time slots and its
// participants, in the tables <name>_event, <name>_time_slots and <name>_participants. A
// participant row also keeps when the list it came in was observed.
template <typename Snap, typename EventColumns, typename SlotColumns, typename ParticipantColumns>
class ActivityTable {
 public:
  using Slot = typename decltype(Snap::slots)::value_type;
  using Participant = typename decltype(Snap::participants)::value_type;

  // `carries`: whether a snapshot has anything to store; one without is not saved.
  ActivityTable(std::string name, bool (*carries)(const Snap&), EventColumns event, SlotColumns slot,
                ParticipantColumns participant)
      : name_(std::move(name)), carries_(carries), event_(event), slot_(slot), participant_(participant) {
    const std::string event_names = Names(event_);
    std::string updates;
    // Builds "config_id = excluded.config_id, ..." for the upsert, where excluded stands for the
    // row the INSERT tried to add.
    std::apply([&](const auto&... c) { ((updates += (updates.empty() ? "" : ", ") + fmt::format("{0} = excluded.{0}", c.name)), ...); },
               event_);
    // The key is fixed at 1, so the first save inserts the row and a later one meets the conflict
    // and overwrites each listed column.
    upsert_event_ = fmt::format(
        "INSERT INTO {0}_event (singleton, {1}) VALUES (1, {2}) ON CONFLICT(singleton) DO UPDATE SET {3}", name_,
        event_names, Placeholders(std::tuple_size_v<EventColumns>), updates);
    select_event_ = fmt::format("SELECT {} FROM {}_event WHERE singleton = 1", event_names, name_);
    delete_slots_ = fmt::format("DELETE FROM {}_time_slots", name_);
    insert_slot_ = fmt::format("INSERT INTO {}_time_slots ({}) VALUES ({})", name_, Names(slot_),
                               Placeholders(std::tuple_size_v<SlotColumns>));
    // Save compares lists in order, so a snapshot whose slots are not sorted by period does not
    // count as already stored and is written again.
    select_slots_ = fmt::format("SELECT {} FROM {}_time_slots ORDER BY period", Names(slot_), name_);
    delete_participants_ = fmt::format("DELETE FROM {}_participants", name_);
    // One placeholder more than the listed columns, for observed_at at the end. That column is in
    // no tuple, so it is written but not loaded.
    insert_participant_ = fmt::format("INSERT INTO {}_participants ({}, observed_at) VALUES ({})", name_,
                                      Names(participant_), Placeholders(std::tuple_size_v<ParticipantColumns> + 1));
    // Groups the members by team and state and puts the highest power first within each.
    select_participants_ = fmt::format("SELECT {} FROM {}_participants ORDER BY team_group, state, power DESC",
                                       Names(participant_), name_);
  }

  // Replaces the event row always, the slots and the participants only when the snapshot
  // has some.
  Status Save(Store& store, const base::Context& ctx, Snap snap) const {
    // Having nothing to store counts as success, and what is stored stays as it is.
    if (!carries_(snap)) return {};
    if (auto st = ctx.Check(); !st) return st;
    // Filled in before the comparison and the writes, because this time is stored in the event row
    // and also becomes observed_at of the participants.
    if (snap.updated_at.IsZero()) snap.updated_at = base::Now();
    // What the store would hold after this save, when it holds it already (the same capture
    // replayed again), is not written again.
    if (auto stored = Load(store, ctx)) {
      // An empty list leaves its table untouched further down, so the stored list stands in for it
      // here. A snapshot with the same event fields and no slots thus still counts as already
      // stored. If the load fails, the save simply goes ahead.
      Snap after = snap;
      if (after.slots.empty()) after.slots = stored->slots;
      if (after.participants.empty()) after.participants = stored->participants;
      if (after == *stored) return {};
    }
    sqlite::Connection& db = store.db();
    // The event, its slots and its participants belong together, so they are written in one
    // transaction. Each early return below leaves before Commit.
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return base::WrapFail("save " + name_, tx.error());
    Status st = ExecRow(db, upsert_event_.c_str(), event_, snap);
    if (!st) return base::WrapFail("save " + name_ + " event", st.error());
    if (!snap.slots.empty()) {
      // The old rows go first, so a slot missing from the new list does not linger.
      if (st = db.ExecScript(delete_slots_.c_str()); !st) return base::WrapFail("save " + name_ + " slots", st.error());
      for (const Slot& s : snap.slots) {
        // This is a plain INSERT: a period that occurs twice in the list breaks the primary key,
        // and the save ends with an error before the commit.
        if (st = ExecRow(db, insert_slot_.c_str(), slot_, s); !st)
          return base::WrapFail("save " + name_ + " slots", st.error());
      }
    }
    if (!snap.participants.empty()) {
      if (st = db.ExecScript(delete_participants_.c_str()); !st)
        return base::WrapFail("save " + name_ + " participants", st.error());
      // The time of the snapshot and not of the write, made once so that the whole list carries
      // the same value.
      const std::string observed = Rfc3339OrEmpty(snap.updated_at);
      for (const Participant& p : snap.participants) {
        // The observed time is the extra value and fills the last placeholder. A uid that occurs
        // twice fails here as a repeated period does above.
        if (st = ExecRow(db, insert_participant_.c_str(), participant_, p, observed); !st)
          return base::WrapFail("save " + name_ + " participants", st.error());
      }
    }
    if (st = tx->Commit(); !st) return base::WrapFail("save " + name_, st.error());
    return {};
  }

  // A database without the event row loads as the empty snapshot, whatever other rows it
  // has.
  Result<Snap> Load(Store& store, const base::Context& ctx) const {
    if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
    sqlite::Connection& db = store.db();
    Snap snap;
    {
      // The inner block ends the event statement before the lists are read, so it does not stay
      // open beside them.
      auto ev = db.Prepare(select_event_);
      // A statement that cannot be prepared or stepped is treated like a missing row. Errors from
      // the two list queries below are returned.
      if (!ev) return snap;
      auto row = ev->Step();
      // Two different answers: an empty result is a failed step, and a false value means there is
      // no row.
      if (!row || !*row) return snap;
      LoadRow(*ev, event_, &snap);
    }
    // The lists are read only once the event row is there, straight into the snapshot that already
    // holds the event fields.
    if (auto st = LoadRows(db, select_slots_, slot_, "slots", &snap.slots); !st) return std::unexpected(st.error());
    if (auto st = LoadRows(db, select_participants_, participant_, "participants", &snap.participants); !st)
      return std::unexpected(st.error());
    return snap;
  }

 private:
  template <typename Record, typename Columns>
  Status LoadRows(sqlite::Connection& db, const std::string& sql, const Columns& cols, std::string_view what,
                  std::vector<Record>* out) const {
    auto stmt = db.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // Runs until Step reports that no row is left. After a failure the rows read so far remain in
    // out, but Load then returns the error in place of the snapshot.
    for (;;) {
      auto row = stmt->Step();
      if (!row) return base::WrapFail(fmt::format("load {} {}", name_, what), row.error());
      if (!*row) return {};
      // emplace_back adds a default record and returns a reference to it, so the row is filled in
      // place.
      LoadRow(*stmt, cols, &out->emplace_back());
    }
  }

  // The prefix of the three table names and part of the error messages. It is put into the SQL
  // unquoted.
  std::string name_;
  bool (*carries_)(const Snap&);
  EventColumns event_;
  SlotColumns slot_;
  ParticipantColumns participant_;
  // Built once: the statement cache is keyed by the text's address.
  std::string upsert_event_, select_event_, delete_slots_, insert_slot_, select_slots_, delete_participants_,
      insert_participant_, select_participants_;
};

// The snapshot type is named by the caller and the tuple types are deduced, as they would be long
// to write out. Exactly three tuples are needed, in the order event, slot, participant.
template <typename Snap, typename... Tables>
ActivityTable<Snap, Tables...> MakeActivityTable(std::string name, bool (*carries)(const Snap&), Tables... tables) {
  return ActivityTable<Snap, Tables...>(std::move(name), carries, tables...);
}

using C = CanyonSnapshot;
using CS = CanyonTimeSlot;
using CP = CanyonParticipant;
// Statement texts, bindings and reads all follow these tuples, so an entry can be moved freely but
// its name must exist in kCanyonSchema. The member group is stored as team_group, since GROUP is
// an SQL keyword. The function pointer parameter picks the right overload of Carries.
const auto kCanyonTable = MakeActivityTable<C>(
    "canyon",
    &observe::Carries,
    std::tuple{Col("config_id", &C::config_id), Col("battle_day", &C::battle_day), Col("season", &C::season),
               Col("stage", &C::stage), Col("act_id", &C::act_id), Col("stage_end_at", &C::stage_end_at),
               Col("team_a_period", &C::team_a_period), Col("team_b_period", &C::team_b_period),
               Col("team_a_open_at", &C::team_a_open_at), Col("team_b_open_at", &C::team_b_open_at),
               Col("matchups_json", &C::matchups), Col("updated_at", &C::updated_at)},
    std::tuple{Col("period", &CS::period), Col("start_at", &CS::start_at), Col("end_at", &CS::end_at),
               Col("ready_at", &CS::ready_at)},
    std::tuple{Col("uid", &CP::uid), Col("name", &CP::name), Col("server_id", &CP::server_id),
               Col("apply", &CP::apply), Col("team_group", &CP::group), Col("state", &CP::state),
               Col("choose_times_json", &CP::choose_time_list), Col("hq_level", &CP::level),
               Col("power", &CP::power), Col("hero_power", &CP::hero_power)});

using D = DesertSnapshot;
using DS = DesertTimeSlot;
using DP = DesertParticipant;
// A new field needs an entry here and a column in kDesertSchema. Names may differ between the two
// sides, as stop_sign_up_at and stop_signup_at do; the entry ties them together.
const auto kDesertTable = MakeActivityTable<D>(
    "desert", &observe::Carries,
    std::tuple{Col("config_id", &D::config_id), Col("battle_day", &D::battle_day), Col("season", &D::season),
               Col("stop_signup_at", &D::stop_sign_up_at), Col("team_a_period", &D::team_a_period),
               Col("team_b_period", &D::team_b_period), Col("team_a_open_at", &D::team_a_open_at),
               Col("team_b_open_at", &D::team_b_open_at), Col("had_team_2", &D::had_team2),
               Col("updated_at", &D::updated_at)},
    std::tuple{Col("period", &DS::period), Col("start_at", &DS::start_at), Col("end_at", &DS::end_at)},
    std::tuple{Col("uid", &DP::uid), Col("name", &DP::name), Col("server_id", &DP::server_id),
               Col("apply", &DP::apply), Col("team_group", &DP::group), Col("state", &DP::state),
               Col("choose_times_json", &DP::choose_time_list), Col("commander", &DP::commander),
               Col("hq_level", &DP::level), Col("power", &DP::power), Col("army_power", &DP::army_power),
               Col("hero_power", &DP::hero_power)});

}  // namespace

// The scripts create what does not exist yet, so running them again on the same database changes
// nothing. They must have run before the first save, which does not create tables.
Status InitDesert(sqlite::Connection& db) { return db.ExecScript(kDesertSchema); }
Status InitCanyon(sqlite::Connection& db) { return db.ExecScript(kCanyonSchema); }
Status InitVirus(sqlite::Connection& db) { return db.ExecScript(kVirusSchema); }

Status SaveCanyon(Store& store, const base::Context& ctx, CanyonSnapshot snap) {
  return kCanyonTable.Save(store, ctx, std::move(snap));
}
Result<CanyonSnapshot> LoadCanyon(Store& store, const base::Context& ctx) { return kCanyonTable.Load(store, ctx); }
Status SaveDesert(Store& store, const base::Context& ctx, DesertSnapshot snap) {
  return kDesertTable.Save(store, ctx, std::move(snap));
}
Result<DesertSnapshot> LoadDesert(Store& store, const base::Context& ctx) { return kDesertTable.Load(store, ctx); }

// Does in one statement what ActivityTable does with a load and a comparison. The WHERE on the
// update compares the stored row with the new one, so saving the same snapshot again changes
// nothing. IS NOT gives a definite answer even for NULL, which <> would not.
Status SaveVirus(Store& store, const base::Context& ctx, VirusSnapshot snap) {
  if (!observe::Carries(snap)) return {};
  if (auto st = ctx.Check(); !st) return st;
  // A snapshot without a time gets the current one. It then differs from the stored row by its
  // time and is normally written even if its figures are the same.
  if (snap.updated_at.IsZero()) snap.updated_at = base::Now();
  Status st = store.db().ExecCached(
      "INSERT INTO virus_stats (singleton, uid, virus_resistance, lab_level, brightness_level, source,"
      " updated_at) VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT(singleton) DO UPDATE SET"
      " uid = excluded.uid, virus_resistance = excluded.virus_resistance,"
      " lab_level = excluded.lab_level, brightness_level = excluded.brightness_level,"
      " source = excluded.source, updated_at = excluded.updated_at"
      " WHERE (virus_stats.uid, virus_stats.virus_resistance, virus_stats.lab_level, virus_stats.brightness_level,"
      "  virus_stats.source, virus_stats.updated_at) IS NOT (excluded.uid, excluded.virus_resistance,"
      "  excluded.lab_level, excluded.brightness_level, excluded.source, excluded.updated_at)",
      snap.uid, snap.virus_resistance, snap.lab_level, snap.brightness_level, snap.source,
      Rfc3339OrEmpty(snap.updated_at));
  if (!st) return base::WrapFail("save virus stats", st.error());
  return {};
}

// Has no way to report an error: a cancelled context, a failed statement and a missing row each
// give the empty snapshot.
VirusSnapshot LoadVirus(Store& store, const base::Context& ctx) {
  VirusSnapshot snap;
  if (!ctx.Check()) return snap;
  auto stmt = store.db().Prepare(
      "SELECT uid, virus_resistance, lab_level, brightness_level, source, updated_at FROM virus_stats"
      " WHERE singleton = 1");
  if (!stmt) return snap;
  auto row = stmt->Step();
  if (!row || !*row) return snap;
  // The numbers are positions in the SELECT list above, so the two must be changed together.
  snap.uid = stmt->Text(0);
  snap.virus_resistance = stmt->Int(1);
  snap.lab_level = stmt->Int(2);
  snap.brightness_level = stmt->Int(3);
  snap.source = stmt->Text(4);
  snap.updated_at = ParseRfc3339(stmt->TextView(5));
  return snap;
}

Status SaveInitiatorVirus(Store& store, const base::Context& ctx, const std::vector<InitiatorVirusSnapshot>& rows) {
  if (auto st = ctx.Check(); !st) return st;
  for (const InitiatorVirusSnapshot& r : rows) {
    // A row with nothing to store is passed over, and the ones after it are still saved.
    if (!observe::Carries(r)) continue;
    // Decided row by row, so rows that bring their own time keep it.
    const Time updated = r.updated_at.IsZero() ? base::Now() : r.updated_at;
    // An empty new name keeps the stored one: with "Wolf" stored and "" coming in, the name stays
    // "Wolf". The WHERE repeats the same CASE so that it compares the name that would result;
    // comparing the bare "" would find a difference each time and rewrite an unchanged row.
    Status st = store.db().ExecCached(
        "INSERT INTO initiator_virus (uid, name, virus_resistance, team_uuid, source, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(uid) DO UPDATE SET"
        " name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE initiator_virus.name END,"
        " virus_resistance = excluded.virus_resistance, team_uuid = excluded.team_uuid,"
        " source = excluded.source, updated_at = excluded.updated_at"
        " WHERE (initiator_virus.name, initiator_virus.virus_resistance, initiator_virus.team_uuid,"
        "  initiator_virus.source, initiator_virus.updated_at) IS NOT"
        "  (CASE WHEN excluded.name <> '' THEN excluded.name ELSE initiator_virus.name END,"
        "  excluded.virus_resistance, excluded.team_uuid, excluded.source, excluded.updated_at)",
        r.uid, r.name, r.virus_resistance, r.team_uuid, r.source, Rfc3339OrEmpty(updated));
    // Stops at the first failure and names its uid. No transaction is opened here, so this
    // function does not undo the rows saved before it.
    if (!st) return base::WrapFail(fmt::format("save initiator virus {}", r.uid), st.error());
  }
  return {};
}

// The status travels beside the rows, so a caller can get both an error and some data.
InitiatorVirusRead LoadInitiatorVirus(Store& store, const base::Context& ctx) {
  InitiatorVirusRead out;
  if (auto st = ctx.Check(); !st) {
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
      // The rows read before the failure stay in the result, so status has to be checked before
      // the list is taken as complete.
      out.status = base::WrapFail("load initiator virus", row.error());
      return out;
    }
    if (!*row) break;
    // The values must stay in the order of both the SELECT list and the fields of the struct. Four
    // of them are text, so a swap among those would still compile.
    out.rows.push_back(InitiatorVirusSnapshot{stmt->Text(0), stmt->Text(1), stmt->Int(2), stmt->Text(3),
                                              stmt->Text(4), ParseRfc3339(stmt->TextView(5))});
  }
  return out;
}

}  // namespace ostvald::storage

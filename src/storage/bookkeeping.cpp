// The bookkeeping tables and blobs, their table script and the widening of the VS day check
// of older databases.
#include "storage/bookkeeping.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "observe/game_calendar.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;
using base::Time;
using namespace observe;

namespace {

// Each statement creates a table only if it is absent, so the script can run on every open. For
// the same reason it cannot change a table an older database already has, which is why the day
// check is widened separately. The check on singleton limits member_list_meta to one row. The text
// and number columns without NOT NULL may hold NULL, and the loaders read those as an empty string
// or 0.
constexpr const char* kBookkeepingSchema = R"sql(
CREATE TABLE IF NOT EXISTS vs_day_meta (
  day INTEGER PRIMARY KEY CHECK(day BETWEEN 1 AND 7), updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vs_day_rows (
  day INTEGER NOT NULL, uid TEXT NOT NULL, name TEXT NOT NULL, abbr TEXT, al_name TEXT, aid TEXT,
  score INTEGER NOT NULL, PRIMARY KEY(day, uid)
);
CREATE TABLE IF NOT EXISTS member_list_meta (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), alliance_id TEXT, updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS member_list_rows (
  uid TEXT PRIMARY KEY, name TEXT NOT NULL, daily_donation INTEGER NOT NULL,
  weekly_donation INTEGER NOT NULL, power INTEGER, kills INTEGER, hq_level INTEGER,
  alliance_rank INTEGER, profession_code INTEGER, profession_level INTEGER
);
CREATE TABLE IF NOT EXISTS bookkeeping_blobs (
  kind TEXT PRIMARY KEY, updated_at TEXT NOT NULL, payload_json TEXT NOT NULL
);
)sql";

// Older databases allowed days 1-6 only; the seventh day (the week's total) needs the wider
// check, and SQLite cannot change a check in place.
constexpr const char* kWidenVsDaySteps[] = {
    "CREATE TABLE vs_day_meta_new (day INTEGER PRIMARY KEY CHECK(day BETWEEN 1 AND 7), updated_at TEXT NOT NULL)",
    "INSERT INTO vs_day_meta_new (day, updated_at) SELECT day, updated_at FROM vs_day_meta WHERE day BETWEEN 1 AND 6",
    "CREATE TABLE vs_day_rows_new (day INTEGER NOT NULL, uid TEXT NOT NULL, name TEXT NOT NULL, abbr TEXT,"
    " al_name TEXT, aid TEXT, score INTEGER NOT NULL, PRIMARY KEY(day, uid))",
    "INSERT INTO vs_day_rows_new (day, uid, name, abbr, al_name, aid, score)"
    " SELECT day, uid, name, abbr, al_name, aid, score FROM vs_day_rows WHERE day BETWEEN 1 AND 6",
    "DROP TABLE vs_day_rows",
    "DROP TABLE vs_day_meta",
    "ALTER TABLE vs_day_meta_new RENAME TO vs_day_meta",
    "ALTER TABLE vs_day_rows_new RENAME TO vs_day_rows",
};

// SQLite keeps the CREATE statement as it was typed, so the check may be spelled "between 1 and 7"
// in one database and in capitals in another. Lowering both sides makes either spelling match; the
// spacing must still agree.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return base::LowerAscii(haystack).find(base::LowerAscii(needle)) != std::string::npos;
}

// Gives an untimed board the current time, so that it is filed under the running week and not
// under one near year 1.
Time NowIfZero(Time t) { return t.IsZero() ? base::Now() : t; }

// Whether two lists hold the same rows in any order (a stored board reads back in its own).
template <typename Row, typename Key>
bool SameRowsInAnyOrder(std::vector<Row> a, std::vector<Row> b, Key key) {
  // Both lists come in by value, so sorting them leaves the caller's order alone. The key has to
  // tell the rows of one list apart: rows with equal keys may sort differently on the two sides
  // and make equal lists compare unequal. For the callers here that costs only a second write of
  // the same rows.
  if (a.size() != b.size()) return false;
  auto by_key = [&key](const Row& x, const Row& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  return a == b;
}

// The time counts as well as the rows: the same scores seen at a later time are a different day
// and are written, so the stored time moves forward. The key only lines the rows up; the columns
// outside it are left to the comparison of whole rows.
bool SameVsDay(const VsDaySnapshot& stored, const VsDaySnapshot& day) {
  return stored.updated_at == day.updated_at &&
         SameRowsInAnyOrder(stored.rows, day.rows, [](const VsRow& r) { return std::tie(r.uid, r.name, r.score); });
}

// The same rows under another alliance id or another time count as a changed list.
bool SameMemberList(const MemberListSnapshot& stored, const MemberListSnapshot& list) {
  return stored.alliance_id == list.alliance_id && stored.updated_at == list.updated_at &&
         SameRowsInAnyOrder(stored.rows, list.rows, [](const MemberStatsRow& r) { return std::tie(r.uid, r.name); });
}

// A week key that is a real date no more than a year before now.
bool WeekKeyKept(const std::string& key, Time now) {
  // Midnight UTC is added so that the bare date parses as a full time. With a retention of 365
  // days and now at 2027-12-20T10:00Z, the key 2026-12-21 lasts until 2027-12-21 and is kept,
  // while 2026-12-14 ran out on 2027-12-14 and is dropped.
  auto monday = base::ParseRfc3339(key + "T00:00:00Z");
  if (!monday || key.size() != 10) return false;
  return monday->Add(kBookkeepingRetention) >= now;
}

// Serves the VS and the donation archive, which are both maps keyed by the Monday of the week. A
// key that is not a date is erased along with the expired ones.
template <typename Map>
void PruneWeeks(Map* weeks, Time now) {
  std::erase_if(*weeks, [now](const auto& entry) { return !WeekKeyKept(entry.first, now); });
}

// The game week turns on Monday at 02:00 UTC and not at midnight: 2026-12-21T01:00Z still gives
// the key 2026-12-14.
std::string WeekKeyOf(Time t) { return MondayKey(GameMondayOf(NowIfZero(t))); }

// Reads the whole archive, lays the given days over it and writes it back as one document. Days of
// the same week that are not in this save stay as they were archived.
Status ArchiveVsDays(Store& store, const base::Context& ctx, const VsDayMap& days) {
  auto weeks = LoadVsWeeks(store, ctx);
  if (!weeks) return std::unexpected(weeks.error());
  for (const auto& [day, snap] : days) {
    if (day < 1 || day > 7 || snap.rows.empty()) continue;
    // The key comes from each day's own time, so one save can put days into two different weeks.
    const std::string key = WeekKeyOf(snap.updated_at);
    VsWeekSnapshot& week = (*weeks)[key];
    week.monday = key;
    week.days[day] = snap;
  }
  const Time now = base::Now();
  // Pruning runs after the merge, so a day that belongs to an expired week does not get in through
  // this save either.
  PruneWeeks(&*weeks, now);
  return SaveBlob(store, "vs_weeks", now, *weeks);
}

// Loads a blob kind into a fresh record; a kind never stored gives the empty record.
}  // namespace

// The script has to run first: on a new database it creates the tables with the wide check, and
// the widening then finds nothing to do.
Status InitBookkeeping(sqlite::Connection& db) {
  if (auto st = db.ExecScript(kBookkeepingSchema); !st) return st;
  return WidenVsDayCheck(db);
}

// Decides by the stored CREATE text of vs_day_meta, so it needs no version number and may run on
// every open. Once the tables are rebuilt their text holds the wide check and the next call
// returns early.
Status WidenVsDayCheck(sqlite::Connection& db) {
  auto create = sqlite::QueryText(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", "vs_day_meta");
  if (!create) return std::unexpected(create.error());
  if (!*create || ContainsFold(**create, "BETWEEN 1 AND 7")) return {};
  // One transaction around all steps, so a failure half way cannot leave the database with a
  // dropped table and no replacement.
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return base::WrapFail("widen vs day check", tx.error());
  // The order of the steps matters: the rows are copied while the old tables still exist, and the
  // old tables are dropped before the new ones can take over their names.
  for (const char* step : kWidenVsDaySteps) {
    if (auto st = db.ExecScript(step); !st) return base::WrapFail("widen vs day check", st.error());
  }
  if (auto st = tx->Commit(); !st) return base::WrapFail("widen vs day check", st.error());
  return {};
}

// Keeps one row per kind by updating on conflict. An update skipped because the text is unchanged
// is still a success, and the row then keeps its earlier time even if `updated` is newer.
Status SaveBlobJson(sqlite::Connection& db, std::string_view kind, Time updated, const std::string& json) {
  auto stmt = db.Cached(
      "INSERT INTO bookkeeping_blobs (kind, updated_at, payload_json) VALUES (?, ?, ?)"
      " ON CONFLICT(kind) DO UPDATE SET updated_at = excluded.updated_at, payload_json = excluded.payload_json"
      // The same document again (a capture replayed twice) leaves the row alone: a board's
      // document carries its own time, and an archive's time is when its content last changed.
      " WHERE bookkeeping_blobs.payload_json IS NOT excluded.payload_json");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->BindAll(kind, base::FormatRfc3339Nano(updated), json);
  if (auto st = (*stmt)->Exec(); !st) return base::WrapFail(fmt::format("save {}", kind), st.error());
  return {};
}

// Has three outcomes: an error when the query fails, nullopt when the kind has no row, and
// otherwise the time with the raw text. The text is not parsed here; LoadBlob does that, so a
// damaged document is noticed there.
Result<std::optional<StoredBlob>> LoadBlobText(sqlite::Connection& db, std::string_view kind) {
  auto stmt = db.Cached("SELECT updated_at, payload_json FROM bookkeeping_blobs WHERE kind = ?");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->Bind(1, kind);
  auto row = (*stmt)->Step();
  if (!row) return base::WrapFail(fmt::format("load {}", kind), row.error());
  if (!*row) return std::optional<StoredBlob>();
  return std::optional<StoredBlob>(StoredBlob{ParseRfc3339((*stmt)->TextView(0)), (*stmt)->Text(1)});
}

// Compares the given days with the stored ones, replaces the changed days in one transaction, and
// then files them in the week archive. Days that are not in the map are left alone.
Status SaveVsDays(Store& store, const base::Context& ctx, const VsDayMap& days) {
  if (days.empty()) return {};
  if (auto st = ctx.Check(); !st) return st;
  sqlite::Connection& db = store.db();
  // A day stored as it is now (the same capture replayed again) is not written again.
  const Result<VsDayMap> stored = LoadVsDays(store, ctx);
  {
    // The inner block ends the transaction's scope before the archive is touched. The day tables
    // are therefore committed first, and an error from the archive step comes back with the new
    // days already in place.
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return base::WrapFail("save vs days", tx.error());
    for (const auto& [day, snap] : days) {
      // A day outside 1-7 would break the table's check and fail the save for the other days too,
      // so it is passed over. A day without rows is passed over so that it does not wipe the
      // stored one.
      if (day < 1 || day > 7 || snap.rows.empty()) continue;
      // If the stored days could not be loaded there is nothing to compare with, and the day is
      // simply written.
      if (stored && stored->contains(day) && SameVsDay(stored->at(day), snap)) continue;
      // A day is replaced whole. Without this delete a player missing from the new rows would
      // linger, and one present in both would clash with the primary key (day, uid).
      auto del_rows = db.Cached("DELETE FROM vs_day_rows WHERE day = ?");
      if (!del_rows) return std::unexpected(del_rows.error());
      if (auto st = (*del_rows)->Bind(1, day).Exec(); !st) return base::WrapFail("save vs days", st.error());
      auto del_meta = db.Cached("DELETE FROM vs_day_meta WHERE day = ?");
      if (!del_meta) return std::unexpected(del_meta.error());
      if (auto st = (*del_meta)->Bind(1, day).Exec(); !st) return base::WrapFail("save vs days", st.error());
      auto meta = db.Cached("INSERT INTO vs_day_meta (day, updated_at) VALUES (?, ?)");
      if (!meta) return std::unexpected(meta.error());
      if (auto st = (*meta)->BindAll(day, base::FormatRfc3339Nano(snap.updated_at)).Exec(); !st)
        return base::WrapFail("save vs days", st.error());
      // A plain INSERT: a uid that appears twice in one day breaks the primary key, and the return
      // before Commit undoes the deletes as well, so the earlier version of the day survives.
      for (const VsRow& r : snap.rows) {
        auto ins = db.Cached(
            "INSERT INTO vs_day_rows (day, uid, name, abbr, al_name, aid, score) VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!ins) return std::unexpected(ins.error());
        if (auto st = (*ins)->BindAll(day, r.uid, r.name, r.abbr, r.al_name, r.aid, r.score).Exec(); !st)
          return base::WrapFail(fmt::format("save vs day {}", day), st.error());
      }
    }
    if (auto st = tx->Commit(); !st) return base::WrapFail("save vs days", st.error());
  }
  // Gets the unchanged days too, so a day that is in the tables but not yet in the archive is
  // still filed.
  return ArchiveVsDays(store, ctx, days);
}

// Joins two queries in one map: the first gives each day its time, the second adds its rows,
// highest score first.
Result<VsDayMap> LoadVsDays(Store& store, const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  sqlite::Connection& db = store.db();
  VsDayMap days;
  auto meta = db.Prepare("SELECT day, updated_at FROM vs_day_meta");
  if (!meta) return std::unexpected(meta.error());
  for (;;) {
    auto row = meta->Step();
    if (!row) return base::WrapFail("load vs days", row.error());
    if (!*row) break;
    VsDaySnapshot& d = days[int(meta->Int(0))];
    d.day = int(meta->Int(0));
    d.updated_at = ParseRfc3339(meta->TextView(1));
  }
  auto rows = db.Prepare(
      "SELECT day, uid, name, COALESCE(abbr,''), COALESCE(al_name,''), COALESCE(aid,''), score"
      " FROM vs_day_rows ORDER BY day, score DESC");
  if (!rows) return std::unexpected(rows.error());
  for (;;) {
    auto row = rows->Step();
    if (!row) return base::WrapFail("load vs day rows", row.error());
    if (!*row) break;
    // Indexing creates the entry when needed, so rows whose day has no time on record still load,
    // with the zero time.
    VsDaySnapshot& d = days[int(rows->Int(0))];
    d.day = int(rows->Int(0));
    d.rows.push_back(VsRow{rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5), rows->Int(6)});
  }
  return days;
}

// Returns the archive as stored, without pruning; expired weeks leave it at the next save.
Result<VsWeekMap> LoadVsWeeks(Store& store, const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  VsWeekMap weeks;
  if (auto t = LoadBlob(store, "vs_weeks", &weeks); !t) return std::unexpected(t.error());
  if (!weeks.empty()) return weeks;
  // A database from before the archive: its day tables make the one week it knows.
  auto days = LoadVsDays(store, ctx);
  if (!days) return std::unexpected(days.error());
  if (days->empty()) return weeks;
  // Starts at the zero time, so if no day carries a time the key falls back to the current week.
  Time latest;
  for (const auto& [_, d] : *days) latest = std::max(latest, d.updated_at);
  const std::string key = WeekKeyOf(latest);
  // The built week is only returned, not stored. It reaches the archive when the next SaveVsDays
  // loads it through this function and writes the merged result.
  weeks[key] = VsWeekSnapshot{key, std::move(*days)};
  return weeks;
}

// Replaces the whole list in one transaction. A snapshot that carries nothing returns before the
// database is touched.
Status SaveMemberList(Store& store, const base::Context& ctx, const MemberListSnapshot& snap) {
  if (!observe::Carries(snap)) return {};
  if (auto st = ctx.Check(); !st) return st;
  // The list stored as it is now is not written again.
  if (auto stored = LoadMemberList(store, ctx); stored && SameMemberList(*stored, snap)) return {};
  sqlite::Connection& db = store.db();
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return base::WrapFail("save member list", tx.error());
  // Deleting every row first removes members who are no longer in the new list; the inserts below
  // then start from an empty table.
  if (auto st = db.ExecScript("DELETE FROM member_list_rows"); !st) return base::WrapFail("save member list", st.error());
  auto meta = db.Cached(
      "INSERT INTO member_list_meta (singleton, alliance_id, updated_at) VALUES (1, ?, ?)"
      " ON CONFLICT(singleton) DO UPDATE SET alliance_id = excluded.alliance_id, updated_at = excluded.updated_at");
  if (!meta) return std::unexpected(meta.error());
  if (auto st = (*meta)->BindAll(snap.alliance_id, base::FormatRfc3339Nano(snap.updated_at)).Exec(); !st)
    return base::WrapFail("save member list", st.error());
  for (const MemberStatsRow& r : snap.rows) {
    auto ins = db.Cached(
        "INSERT INTO member_list_rows (uid, name, daily_donation, weekly_donation, power, kills, hq_level,"
        " alliance_rank, profession_code, profession_level) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return std::unexpected(ins.error());
    (*ins)->BindAll(r.uid, r.name, r.daily_donation, r.weekly_donation, r.power, r.kills, r.hq_level, r.alliance_rank,
                    r.profession_code, r.profession_level);
    if (auto st = (*ins)->Exec(); !st) return base::WrapFail("save member list", st.error());
  }
  if (auto st = tx->Commit(); !st) return base::WrapFail("save member list", st.error());
  return {};
}

// The meta row decides whether a list exists: without it the empty snapshot is returned and the
// rows are not read. Rows come strongest first, with the name settling equal power.
Result<MemberListSnapshot> LoadMemberList(Store& store, const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  sqlite::Connection& db = store.db();
  MemberListSnapshot snap;
  auto meta = db.Prepare("SELECT COALESCE(alliance_id,''), updated_at FROM member_list_meta WHERE singleton = 1");
  if (!meta) return std::unexpected(meta.error());
  auto row = meta->Step();
  if (!row) return base::WrapFail("load member list", row.error());
  if (!*row) return snap;
  snap.alliance_id = meta->Text(0);
  snap.updated_at = ParseRfc3339(meta->TextView(1));
  auto rows = db.Prepare(
      "SELECT uid, name, daily_donation, weekly_donation, COALESCE(power,0), COALESCE(kills,0),"
      " COALESCE(hq_level,0), COALESCE(alliance_rank,0), COALESCE(profession_code,0),"
      " COALESCE(profession_level,0) FROM member_list_rows ORDER BY power DESC, name");
  if (!rows) return std::unexpected(rows.error());
  for (;;) {
    auto r = rows->Step();
    if (!r) return base::WrapFail("load member list rows", r.error());
    if (!*r) break;
    snap.rows.push_back(MemberStatsRow{rows->Text(0), rows->Text(1), rows->Int(2), rows->Int(3), rows->Int(4),
                                       rows->Int(5), rows->Int(6), rows->Int(7), rows->Int(8), rows->Int(9)});
  }
  return snap;
}

// Merges by weekday: a weekday in the new map replaces the stored one whole, and the other stored
// weekdays of that week stay. Saving weekday 1 and later weekday 3 of the week 2026-12-14 leaves
// both.
Status SaveDonationWeeks(Store& store, const base::Context& ctx, const DonationWeekMap& weeks) {
  if (weeks.empty()) return {};
  if (auto st = ctx.Check(); !st) return st;
  DonationWeekMap stored;
  // A stored document that cannot be read stops the save here, so it is not overwritten with just
  // the new weeks.
  if (auto t = LoadBlob(store, "donation_weeks", &stored); !t) return std::unexpected(t.error());
  for (const auto& [key, week] : weeks) {
    if (key.empty() || week.days.empty()) continue;
    auto [it, added] = stored.try_emplace(key);
    // The map key names a new week, whatever `monday` the given week itself holds.
    if (added) it->second.monday = key;
    for (const auto& [weekday, day] : week.days) {
      if (weekday < 1 || weekday > 7 || day.rows.empty()) continue;
      it->second.days[weekday] = day;
    }
  }
  const Time now = base::Now();
  // Also throws out keys that are not dates, since the loop above accepts any key that is not
  // empty.
  PruneWeeks(&stored, now);
  return SaveBlob(store, "donation_weeks", now, stored);
}

Result<DonationWeekMap> LoadDonationWeeks(Store& store, const base::Context& ctx) {
  return LoadBlobValue<DonationWeekMap>(store, ctx, "donation_weeks");
}

// Merges the new results into the stored document, so a snapshot with a single event does not push
// out the others.
Status SaveEvents(Store& store, const base::Context& ctx, const EventsSnapshot& snap) {
  if (!observe::Carries(snap)) return {};
  if (auto st = ctx.Check(); !st) return st;
  // A stored document that cannot be read counts as empty: the new results still land.
  EventsSnapshot stored;
  // Starts again from a fresh snapshot, because a parse that failed part way may already have
  // filled some of it.
  if (auto t = LoadBlob(store, "events", &stored); !t) stored = EventsSnapshot{};
  const Time now = base::Now();
  EventsSnapshot merged = MergeEventSnapshots(stored, kBookkeepingRetention, snap, now);
  // Without this a merge of untimed snapshots would be stored with the zero time, which is written
  // as year 1.
  if (merged.updated_at.IsZero()) merged.updated_at = now;
  return SaveBlob(store, "events", merged.updated_at, merged);
}
// Unlike SaveEvents, this reports a damaged document as an error and does not treat it as empty.
Result<EventsSnapshot> LoadEvents(Store& store, const base::Context& ctx) {
  return LoadBlobValue<EventsSnapshot>(store, ctx, "events");
}

}  // namespace ostvald::storage
